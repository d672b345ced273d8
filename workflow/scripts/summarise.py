#!/usr/bin/env python3
"""Collects a cohort run into one CSV table, one row per case plus a mean row.

Usage: summarise.py OUTPUT_FOLDER table.csv CASE [CASE ...]

Reads, under OUTPUT_FOLDER, logs/case<N>/{score_initial,score,warp}.log (the
TRE lines of vorlithscore and, when present, the Jacobian line of vorlithwarp)
and benchmarks/case<N>/<rule>.tsv (seconds per rule). Figures that are not
found stay empty; the mean row averages the cases that have a figure.
"""
import csv
import os
import re
import sys

TRE = re.compile(
    r"Average TRE for case#(\d+): +(-?[\d.]+|nan|-?inf) mm, median: +(-?[\d.]+|nan|-?inf) mm, "
    r"maximum: +(-?[\d.]+|nan|-?inf) mm"
)
NUMBER = r"(-?[\d.]+|-?nan|-?inf)"
JACOBIAN = re.compile(
    rf"Jacobian determinant: min {NUMBER}, max {NUMBER}, std of log {NUMBER}, folding {NUMBER}% of voxels"
)
RULES = ["prep", "mask", "register", "warp", "score_initial", "score", "view"]

COLUMNS = (
    ["case", "initial_mean_mm", "initial_median_mm", "initial_max_mm", "mean_mm", "median_mm", "max_mm"]
    + ["jacobian_min", "jacobian_max", "jacobian_std_log", "jacobian_folding_percent"]
    + [f"{rule}_s" for rule in RULES]
    + ["total_s"]
)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def last_match(pattern, text):
    found = pattern.findall(text)
    return found[-1] if found else None


def seconds(path):
    """The s column of a Snakemake benchmark file (mean over repeats)."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
    except OSError:
        return None
    values = [float(r["s"]) for r in rows if r.get("s") not in (None, "", "NA")]
    return sum(values) / len(values) if values else None


def case_row(folder, case):
    logs = os.path.join(folder, "logs", f"case{case}")
    row = {"case": str(case)}
    for prefix, rule in (("initial_", "score_initial"), ("", "score")):
        tre = last_match(TRE, read_text(os.path.join(logs, f"{rule}.log")))
        if tre:
            row[f"{prefix}mean_mm"], row[f"{prefix}median_mm"], row[f"{prefix}max_mm"] = map(float, tre[1:])
    jacobian = last_match(JACOBIAN, read_text(os.path.join(logs, "warp.log")))
    if jacobian:
        keys = ["jacobian_min", "jacobian_max", "jacobian_std_log", "jacobian_folding_percent"]
        row.update(zip(keys, map(float, jacobian)))
    total = None
    for rule in RULES:
        s = seconds(os.path.join(folder, "benchmarks", f"case{case}", f"{rule}.tsv"))
        if s is not None:
            row[f"{rule}_s"] = s
            total = s if total is None else total + s
    if total is not None:
        row["total_s"] = total
    return row


def formatted(column, value):
    if value is None or value == "":
        return ""
    if isinstance(value, str):
        return value
    if column.endswith("_mm"):
        return f"{value:.3f}"
    if column.endswith("_s"):
        return f"{value:.2f}"
    if column == "jacobian_folding_percent":
        return f"{value:.3f}"
    return f"{value:.4f}"


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder, table, cases = argv[1], argv[2], argv[3:]
    rows = [case_row(folder, case) for case in cases]
    mean = {"case": "mean"}
    for column in COLUMNS[1:]:
        values = [r[column] for r in rows if column in r]
        if values:
            mean[column] = sum(values) / len(values)
    temporary = table + ".part"
    with open(temporary, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in rows + [mean]:
            writer.writerow([formatted(c, row.get(c)) for c in COLUMNS])
    os.replace(temporary, table)
    print(f"{len(rows)} cases summarised in {table}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
