# shellcheck shell=bash
# Sourced by the bench scripts: the checks of -c and -T, the CPU pinning they
# ask for, and the programs a script needs from build/.

# Checks $cpus (empty: all) and $threads (empty: the CPUs of -c, else all) and
# sets threads.
check_cpus_and_threads() {
    if [ -n "$cpus" ]; then
        [[ "$cpus" =~ ^[1-9][0-9]*$ ]] || { echo "error: -c needs a positive whole number, not '$cpus'" >&2; exit 2; }
        [ -n "$threads" ] || threads="$cpus"
    fi
    [ -n "$threads" ] || threads=$(nproc 2>/dev/null || echo 2)
    [[ "$threads" =~ ^[1-9][0-9]*$ ]] || { echo "error: -T needs a positive whole number, not '$threads'" >&2; exit 2; }
}

# Sets pin: the command prefix that confines a run to the first $cpus CPUs, as
# on a shared machine (empty without -c, or without taskset).
# shellcheck disable=SC2034  # pin is the callers'
set_pin() {
    pin=()
    if [ -n "$cpus" ]; then
        if command -v taskset >/dev/null 2>&1; then
            pin=(taskset -c "0-$((cpus - 1))")
        else
            echo "warning: taskset not found; -c $cpus is ignored" >&2
        fi
    fi
}

# require_built FOLDER PROGRAM...: stops when one of them is not built there.
require_built() {
    local folder="$1"
    shift
    local p
    for p in "$@"; do
        [ -x "$folder/$p" ] || { echo "error: $folder/$p is not built" >&2; exit 1; }
    done
}
