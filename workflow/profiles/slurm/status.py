#!/usr/bin/env python3
"""Snakemake's cluster status command for SLURM: prints running, success or
failed for the job id that sbatch --parsable printed.

Asks scontrol (knows jobs until MinJobAge after they end), then sacct (needs
accounting). A job that neither knows any more is reported as success, which
makes Snakemake check the job's output files: missing outputs still fail it.
"""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING",
           "REQUEUE_HOLD", "REQUEUE_FED", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD"}


def state_from_scontrol(job):
    result = subprocess.run(["scontrol", "show", "job", "-o", job], capture_output=True, text=True)
    if result.returncode != 0:
        return None if "Invalid job id" in result.stderr else "RUNNING"
    for word in result.stdout.split():
        if word.startswith("JobState="):
            return word.split("=", 1)[1]
    return "RUNNING"


def state_from_sacct(job):
    try:
        result = subprocess.run(["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"], capture_output=True,
                                text=True)
    except OSError:
        return None
    words = result.stdout.split()
    return words[0].rstrip("+") if result.returncode == 0 and words else None


def main(argv):
    if len(argv) != 2:
        print("usage: status.py JOBID", file=sys.stderr)
        return 2
    job = argv[1].split(";")[0]
    state = state_from_scontrol(job) or state_from_sacct(job)
    if state is None or state == "COMPLETED":
        print("success")
    elif state.split()[0] in RUNNING:
        print("running")
    else:
        print("failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
