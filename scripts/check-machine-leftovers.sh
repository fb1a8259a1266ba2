#!/usr/bin/env bash
# Fails when a process that a test of this run started still runs once the
# test groups have ended: a simulated machine's service, its holder, a
# console user's program or its kernel, a peer started from the build tree
# (kelvo-cloud, kelvo-box, ...), a fixture's guard shell. Each is named and
# ended here, so that it keeps no CI machine busy.
#
# Usage: check-machine-leftovers.sh [--run ID] BUILD_TREE
#
# A run is one ctest process; its ID is that process's ID, this script's
# parent when ctest runs it (--run names another). Several runs may share a
# host, each with machines running; only this run's processes are looked
# at. They are known by:
# - the mark KELVO_TEST_RUN=ID in their environment, which every test group
#   gets (cmake/KelvoTestGroups.cmake) and every process it starts inherits;
# - their program, for those a machine starts with an environment of its own
#   (services' tray programs, console users' programs, `process start`):
#   it lies inside one of the run's folders, run<ID> in a folder of the
#   build tree (the test programs' machine folders) and in
#   <tmp>/kelvo-machines (the tray tests' machines, in a folder every
#   account may enter), whether it was removed or not.
# Each run's folders are its own, so a machine of another run whose folder
# its test removed a moment ago is not this check's.
set -u

run=$PPID
while (($#)); do
  case $1 in
    --run) run=$2 && shift ;;
    *) break ;;
  esac
  shift
done
if (($# != 1)) || [[ -z $run ]]; then
  echo "usage: check-machine-leftovers.sh [--run ID] BUILD_TREE" >&2
  exit 2
fi
build=$(realpath -m -- "$1")
machines=$(realpath -m -- "${TMPDIR:-/tmp}/kelvo-machines")
# This script's own processes are of no run.
unset KELVO_TEST_RUN

# The run's processes, as process IDs, one look at /proc each way.
runs() {
  grep -lzxF -- "KELVO_TEST_RUN=$run" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
  find /proc -mindepth 2 -maxdepth 2 -name exe \
    \( -lname "$machines/run$run/*" -o -lname "$build/*/run$run/*" \) -printf '%h\n' 2>/dev/null | cut -d/ -f3
}
# Those of pids still running (a process that ended but was not yet reaped
# has no program any more).
running() {
  local pid
  for pid in "$@"; do
    readlink -- "/proc/$pid/exe" >/dev/null 2>&1 && echo "$pid"
  done
}

mapfile -t found < <(runs | sort -un)
# A process a test ended just before its end may still be on its way out.
for _ in $(seq 50); do
  mapfile -t found < <(running "${found[@]}")
  ((${#found[@]})) || break
  sleep 0.1
done

left=0
for pid in "${found[@]}"; do
  program=$(readlink -- "/proc/$pid/exe" 2>/dev/null) || continue
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  echo "left running after its test: process $pid, $program (${cmd% })"
  kill -KILL "$pid" 2>/dev/null
  left=1
done
# Gone once /proc shows no program for them (a few seconds at most).
for _ in $(seq 200); do
  [[ -z $(running "${found[@]}") ]] && break
  sleep 0.05
done

# The run's folders, once empty, go; one still holding a machine stays to
# be looked at.
rmdir -- "$machines/run$run" 2>/dev/null
find "$build" -mindepth 2 -maxdepth 6 -type d -name "run$run" -empty -delete 2>/dev/null
exit "$left"
