#!/usr/bin/env bash
# The stack reader (common/errs/dwarf.cpp) against libbacktrace at every
# address of the service's Release program at which a name can change:
# every row of every line program, every start and end of an inlined
# call's, a function's or a unit's range, every function symbol (listed by
# scripts/stack_frames.py from binutils' and LLVM's dumps, not by the reader).
# stack_bench --compare names each with both; every difference must have a
# known cause (scripts/stack_frames.py explain, docs/performance.md "Naming
# stacks"). Prints the number of addresses, how many gave the same frames,
# and the differences by cause; exits 1 when one has no known cause.
#
#   bash bench/stack_check.sh [--build DIR] [--list]
#
# DIR is a Release build with the benchmarks, as the README's run makes it
# plus -DKELVO_BENCH=ON (default build/release); --list prints every
# different address with its cause. Needs LLVM's dwarfdump (Debian's llvm).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
list=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --list) list=(--list); shift ;;
    *) echo "stack_check: unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVO_BENCH=ON >/dev/null
fi
cmake --build "$build" --target KelvoAgent stack_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
program=$build/agent/KelvoAgent
python3 scripts/stack_frames.py addresses "$program" >"$work/addresses"
"$build/bench/stack_bench" --compare <"$work/addresses" >"$work/differences"
tail -n 1 "$work/differences"
python3 scripts/stack_frames.py explain "${list[@]}" "$program" "$work/addresses" "$work/differences"
