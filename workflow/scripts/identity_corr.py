#!/usr/bin/env python3
"""Writes a correspondence file of zero displacements for a fixed volume.

Usage: identity_corr.py fixed.nii[.gz] out.dat [points_per_axis]

The records (float32 i j k i' j' k', moving halves equal to fixed halves) lie
on a grid of points_per_axis (default 4) positions per axis spread over the
volume, so the thin-plate spline through them is well posed and gives the
zero field: scoring it measures the error before registration.
"""
import gzip
import os
import struct
import sys


def read_dimensions(path):
    with open(path, "rb") as f:
        magic = f.read(2)
    opener = gzip.open if magic == b"\x1f\x8b" else open
    with opener(path, "rb") as f:
        header = f.read(348)
    if len(header) < 48:
        raise ValueError(f"{path} is not a NIfTI-1 volume: its header is incomplete")
    m, n, o = struct.unpack_from("<3h", header, 42)
    if min(m, n, o) < 1:
        raise ValueError(f"{path} has dimensions {m}x{n}x{o}; every dimension must be at least 1")
    return m, n, o


def positions(size, count):
    return sorted({round((t + 1) * (size - 1) / (count + 1)) for t in range(count)})


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    count = int(argv[3]) if len(argv) == 4 else 4
    try:
        m, n, o = read_dimensions(argv[1])
    except (OSError, ValueError) as error:
        print(f"identity_corr: {error}", file=sys.stderr)
        return 1
    records = bytearray()
    for k in positions(o, count):
        for j in positions(n, count):
            for i in positions(m, count):
                records += struct.pack("<6f", i, j, k, i, j, k)
    temporary = argv[2] + ".part"
    with open(temporary, "wb") as f:
        f.write(records)
    os.replace(temporary, argv[2])
    print(f"{len(records) // 24} zero-displacement correspondences on the {m}x{n}x{o} grid written to {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
