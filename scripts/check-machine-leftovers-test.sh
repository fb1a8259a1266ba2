#!/usr/bin/env bash
# The leftover check of a run ends every process of that run and nothing of
# another run's, which may still be testing on the same host: idle programs
# stand in for a run's processes, each known to the check one way (its
# environment's mark, or its program inside one of the run's folders, also
# after the folder was removed). Two runs of made-up IDs, so that the run
# that runs this test is not touched.
#
# Usage: check-machine-leftovers-test.sh (exit 0 when it passes)
set -u
check=$(dirname "$0")/check-machine-leftovers.sh
unset KELVO_TEST_RUN
mine=t$$a other=t$$b
build=$(mktemp -d)
machines=${TMPDIR:-/tmp}/kelvo-machines
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL $(cat "/proc/$pid/task/"*/children 2>/dev/null) "$pid" 2>/dev/null
  done
  rm -rf -- "$build" "$machines/run$mine" "$machines/run$other"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# Starts an idle program for RUN; its process ID in $pid. HOW: "marked" (a
# shell and its child with the run's mark, as a guard shell or a peer from
# the build tree has it), "build" or "tmp" (an unmarked copy of sleep in a
# machine's folder within the run's folder of the build tree or of
# <tmp>/kelvo-machines), "build-removed" and "tmp-removed" (the same with
# the machine's folder removed while it runs).
start() { # RUN HOW
  local run=$1 how=$2 dir
  if [[ $how == marked ]]; then
    KELVO_TEST_RUN=$run sh -c 'sleep 120; :' >/dev/null 2>&1 &
    pid=$!
    disown
    # Once the shell has started its child.
    for _ in $(seq 500); do
      [[ -n $(cat "/proc/$pid/task/"*/children 2>/dev/null) ]] && break
      sleep 0.02
    done
  else
    case $how in
      build*) dir=$build/tests/run$run/m$RANDOM ;;
      tmp*) dir=$machines/run$run/m$RANDOM ;;
    esac
    mkdir -p "$dir"
    cp /bin/sleep "$dir/idle"
    env -i "$dir/idle" 120 >/dev/null 2>&1 &
    pid=$!
    disown
    # Removed only once the program runs from it.
    for _ in $(seq 500); do
      [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$dir/idle" ]] && break
      sleep 0.02
    done
    [[ $how == *-removed ]] && rm -rf -- "$dir"
  fi
  pids+=("$pid")
}
runs() { [[ -e /proc/$1/exe ]] && readlink "/proc/$1/exe" >/dev/null 2>&1; }

ways=(marked build build-removed tmp tmp-removed)
declare -A of
for how in "${ways[@]}"; do
  start "$mine" "$how" && of[mine-$how]=$pid
  start "$other" "$how" && of[other-$how]=$pid
done

out=$(bash "$check" --run "$mine" "$build" 2>&1)
rc=$?
((rc == 1)) || fail "the check of a run with processes left ended with $rc, not 1: $out"
for how in "${ways[@]}"; do
  pid=${of[mine-$how]}
  [[ $out == *"left running after its test: process $pid,"* ]] || fail "the run's process ($how) is not reported: $out"
  runs "$pid" && fail "the run's process ($how) still runs after the check"
  pid=${of[other-$how]}
  [[ $out == *"process $pid,"* ]] && fail "another run's process ($how) is reported: $out"
  runs "$pid" || fail "another run's process ($how) was ended"
done
# The child of the marked shell inherited the mark.
[[ $(grep -c "sleep 120" <<<"$out") -ge 2 ]] || fail "the marked shell's child is not reported: $out"

out=$(bash "$check" --run "$mine" "$build" 2>&1)
rc=$?
((rc == 0)) || fail "the check after the run's processes were ended ended with $rc: $out"
((failed == 0)) && echo "ok"
exit "$failed"
