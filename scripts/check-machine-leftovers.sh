#!/usr/bin/env bash
# Fails when a program of a removed test folder still runs: a simulated
# machine's service, its holder, a console user's program or its kernel
# that outlived the test that made the machine. The tests remove a machine's
# folder only once its programs have ended, so whatever still runs from a
# removed folder was left behind; it is named and ended here, so that it
# keeps no CI machine busy.
#
# Usage: check-machine-leftovers.sh [--tmp-machines] FOLDER...
# Each FOLDER is a place where tests make their machines (the build tree);
# --tmp-machines adds the folder every account may enter,
# <tmp>/kelvo-machines, where the tray tests make theirs. A machine whose
# folder is still there belongs to a test that still runs (perhaps in
# another run on the same host) and is left alone.
set -u

bases=()
for b in "$@"; do
  [[ $b == --tmp-machines ]] && b="${TMPDIR:-/tmp}/kelvo-machines"
  bases+=("$(realpath -m -- "$b")")
done

left=0
# The processes whose program was removed, in one look at /proc (a process
# that ended but was not yet reaped has no program any more).
while IFS=$'\t' read -r proc exe; do
  program=${exe% (deleted)}
  # A program rebuilt while it ran is there again under its name.
  [[ -e $program ]] && continue
  for base in "${bases[@]}"; do
    if [[ $program == "$base"/* ]]; then
      pid=${proc#/proc/}
      cmd=$(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)
      echo "left running after its test: process $pid, $program (${cmd% })"
      kill -KILL "$pid" 2>/dev/null
      # Gone once /proc shows no program for it (a few seconds at most).
      for _ in $(seq 200); do
        readlink -- "$proc/exe" >/dev/null 2>&1 || break
        sleep 0.05
      done
      left=1
      break
    fi
  done
done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -lname '* (deleted)' -printf '%h\t%l\n' 2>/dev/null)
exit "$left"
