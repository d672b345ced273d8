#!/usr/bin/env python3
"""Runs one step of a case and records how it ended.

Usage: run_step.py LOG THREADS PROGRAM [ARGUMENT ...]

The program's standard output and standard error go to LOG. Beside it, the
status file (LOG with .status in place of .log) holds lines "key value":
threads (the step's threads), exit ("running" until the program ends, then
its exit status, or "signal N" when a signal ended it), peak_rss_kb (the
program's peak resident memory, from the kernel's accounting), and host and
slurm_job where known. The status file is not an output of the rule, so
Snakemake keeps it when the step fails; a step killed from outside together
with this runner (a cluster's memory or time limit) keeps "exit running".
Exits with the program's status (128 + N for signal N).
"""
import os
import resource
import socket
import subprocess
import sys


def status_path(log):
    base = log[:-4] if log.endswith(".log") else log
    return base + ".status"


def write_status(path, fields):
    temporary = path + ".part"
    with open(temporary, "w") as f:
        for key, value in fields.items():
            f.write(f"{key} {value}\n")
    os.replace(temporary, path)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    log, threads, command = argv[1], argv[2], argv[3:]
    status = status_path(log)
    os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
    fields = {"threads": threads, "exit": "running", "host": socket.gethostname()}
    if os.environ.get("SLURM_JOB_ID"):
        fields["slurm_job"] = os.environ["SLURM_JOB_ID"]
    write_status(status, fields)
    with open(log, "wb") as out:
        try:
            code = subprocess.call(command, stdout=out, stderr=subprocess.STDOUT)
        except OSError as error:
            out.write(f"run_step: cannot start {command[0]}: {error.strerror}\n".encode())
            code = 127
    fields["exit"] = f"signal {-code}" if code < 0 else str(code)
    fields["peak_rss_kb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    write_status(status, fields)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
