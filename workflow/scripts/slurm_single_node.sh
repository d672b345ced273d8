#!/usr/bin/env bash
# Tries the workflow's SLURM profile on one Debian 12 machine: starts a
# single-node SLURM (munge, slurmctld and slurmd on this host, configured in
# a folder of its own, /etc/slurm untouched), runs the cohort workflow on
# synthetic cases once through the profile and once locally, and compares
# the outputs. Run by hand as root; not part of the test suite.
#
# Usage: workflow/scripts/slurm_single_node.sh [-w folder] [-c "6 8"] [-o "vorlith options"]
#                                              [--without-realmemory] [--keep-running]
#   -w  work folder (default /tmp/vorlith-slurm): SLURM's configuration,
#       state and logs, and both runs' data and results;
#   -c  cases (default "6 8"); -o  vorlith options (default a quick
#       single-level registration; -o "" for vorlith's defaults);
#   --without-realmemory  declare the node without RealMemory and run with
#       slurm_memory=false (the set-up where --mem requests are refused);
#   --keep-running  leave munged, slurmctld and slurmd running at the end.
# Installs slurm-wlm, munge and snakemake with apt-get when they are absent.
# Expects the programs built in build/ of this checkout.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=/tmp/vorlith-slurm
cases="6 8"
options="-L 5x0 -N 10x6 -R 2x1 -S 2x1"
realmemory=yes
keep=no
while [ $# -gt 0 ]; do
    case "$1" in
        -w) work="$2"; shift 2 ;;
        -c) cases="$2"; shift 2 ;;
        -o) options="$2"; shift 2 ;;
        --without-realmemory) realmemory=no; shift ;;
        --keep-running) keep=yes; shift ;;
        *) echo "slurm_single_node.sh: unknown option $1 (see the comment at the top)" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" != 0 ]; then
    echo "slurm_single_node.sh: run as root (it installs packages and starts munged, slurmctld, slurmd)" >&2
    exit 2
fi
if [ ! -x "$root/build/vorlith" ]; then
    echo "slurm_single_node.sh: build the programs first (cmake -S . -B build && cmake --build build)" >&2
    exit 2
fi

missing=()
command -v slurmctld > /dev/null || missing+=(slurm-wlm)
command -v munged > /dev/null || missing+=(munge)
command -v snakemake > /dev/null || missing+=(snakemake)
if [ ${#missing[@]} -gt 0 ]; then
    echo "--- installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

mkdir -p "$work"
work="$(cd "$work" && pwd)"
conf="$work/slurm"
mkdir -p "$conf/state" "$conf/spool" "$conf/log"

# munge: a key of its own when the machine has none, the daemon as user munge.
if [ ! -s /etc/munge/munge.key ]; then
    mungekey --create --keyfile=/etc/munge/munge.key
fi
chown munge:munge /etc/munge/munge.key
chmod 400 /etc/munge/munge.key
mkdir -p /run/munge /var/log/munge /var/lib/munge
chown munge:munge /run/munge /var/log/munge /var/lib/munge
started=()
if ! munge -n > /dev/null 2>&1; then
    runuser -u munge -- /usr/sbin/munged
    started+=(munged)
fi
munge -n | unmunge > /dev/null

# The node as slurmd sees this machine, named localhost.
node="$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*/NodeName=localhost NodeAddr=127.0.0.1/')"
if [ "$realmemory" = no ]; then
    node="$(echo "$node" | sed 's/ RealMemory=[0-9]*//')"
fi
cat > "$conf/slurm.conf" << EOF
ClusterName=vorlith
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$conf/state
SlurmdSpoolDir=$conf/spool
SlurmctldPidFile=$conf/slurmctld.pid
SlurmdPidFile=$conf/slurmd.pid
SlurmctldLogFile=$conf/log/slurmctld.log
SlurmdLogFile=$conf/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MinJobAge=600
$node State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$conf/slurm.conf"
echo "--- $SLURM_CONF:"
cat "$SLURM_CONF"

stop() {
    [ "$keep" = yes ] && { echo "--- left running: ${started[*]:-nothing new} (SLURM_CONF=$SLURM_CONF)"; return; }
    for pidfile in "$conf/slurmd.pid" "$conf/slurmctld.pid"; do
        [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2> /dev/null || true
    done
    if [[ " ${started[*]:-} " == *" munged "* ]] && [ -s /run/munge/munged.pid ]; then
        kill "$(cat /run/munge/munged.pid)" 2> /dev/null || true
    fi
}
trap stop EXIT
slurmctld -f "$SLURM_CONF"
slurmd -f "$SLURM_CONF" -N localhost
started+=(slurmctld slurmd)
for _ in $(seq 60); do
    state="$(sinfo -h -n localhost -o %t 2> /dev/null || true)"
    [ "$state" = idle ] && break
    [[ "$state" == down* || "$state" == drain* ]] && scontrol update nodename=localhost state=resume || true
    sleep 1
done
sinfo
if [ "$state" != idle ]; then
    echo "slurm_single_node.sh: the node did not become idle; see $conf/log" >&2
    exit 1
fi

# Both runs: the same synthetic cases and options, each in its own folders.
cat > "$work/config.yaml" << EOF
cases: [$(echo "$cases" | sed 's/ \+/, /g')]
bin: $root/build
synthesise: true
seed: 1
vorlith_options: "$options"
slurm_memory: $([ "$realmemory" = yes ] && echo true || echo false)
EOF
cd "$work"
rm -rf local slurm-run
snakefile="$root/workflow/Snakefile"
echo "--- the workflow through SLURM"
slurm_status=0
snakemake -s "$snakefile" --profile "$root/workflow/profiles/slurm" --configfile "$work/config.yaml" \
    --config dataset=slurm-run/data output=slurm-run/results --latency-wait 10 || slurm_status=$?
echo "--- the workflow locally"
local_status=0
snakemake -s "$snakefile" --configfile "$work/config.yaml" --cores "$(nproc)" --keep-going \
    --config dataset=local/data output=local/results || local_status=$?

echo "--- comparison"
differences=0
for c in $cases; do
    for f in local/data/copd${c}_* local/results/case$c/*; do
        other="slurm-run/${f#local/}"
        if ! cmp -s "$f" "$other"; then
            echo "differs: $f $other"
            differences=$((differences + 1))
        fi
    done
    for step in score_initial score warp; do
        a="$(grep -E 'Average TRE|Jacobian determinant' "local/results/logs/case$c/$step.log" || true)"
        b="$(grep -E 'Average TRE|Jacobian determinant' "slurm-run/results/logs/case$c/$step.log" || true)"
        [ "$a" = "$b" ] || { echo "differs: the figures of case $c's $step log"; differences=$((differences + 1)); }
    done
done
# The tables without the columns of times and memory, which vary by run.
figures() { cut -d, -f1-13 "$1"; }
if [ "$(figures local/results/summary.csv)" != "$(figures slurm-run/results/summary.csv)" ]; then
    echo "differs: the TRE and Jacobian columns of the two summary.csv"
    differences=$((differences + 1))
fi
echo "SLURM job logs: $(find slurm-run/results/logs/slurm -name '*.out' | wc -l) files in $work/slurm-run/results/logs/slurm"
echo "snakemake exit status: SLURM $slurm_status, local $local_status"
echo "summary through SLURM:"
cat slurm-run/results/summary.csv
if [ "$differences" = 0 ] && [ "$slurm_status" = 0 ] && [ "$local_status" = 0 ]; then
    echo "outputs of the SLURM run and the local run are identical"
else
    echo "$differences difference(s) between the SLURM run and the local run"
    exit 1
fi
