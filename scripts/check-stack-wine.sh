#!/usr/bin/env bash
# Runs the Windows side of stack naming (common/errs/stack_windows.cpp and
# the DWARF reader over a PE/COFF file) under wine, and compares it with the
# Linux side. Builds tools/stack-probe for Linux (g++) and for Windows
# (mingw-w64, the compiler of scripts/check-windows.sh), both with the
# flags the project's programs get (-g1, frame pointers) at -O2, and then:
#
#   1. stacks   runs both builds, each printing the named stacks of the
#               same places of its own code (every frame up to main, the
#               inlined calls included, then the trimmed stack text), and
#               requires the same text of both.
#   2. every address
#               names, in each build's own process, every address of its
#               program file at which a name can change (every row of
#               every line program, every start and end of an inlined
#               call's or a function's range, every function symbol: see
#               scripts/dwarf-addresses.py), and compares the frames with
#               binutils' addr2line -f -i of the same file (the mingw-w64
#               one for the PE file). Differences are printed; the ones of
#               known cause (docs/performance.md, "Naming stacks") are
#               counted apart.
#
# Needs wine (Debian's wine64; not in scripts/deps.sh, and not part of CI:
# install it with `apt-get install wine64`). Exits 0 when the stacks match
# and every difference of step 2 is of a known cause.
#
#   bash scripts/check-stack-wine.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=false
[[ ${1:-} == --keep ]] && keep=true

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null; then
    wine=$(command -v "$w")
    break
  fi
done
[[ -n $wine ]] || {
  echo "check-stack-wine: no wine here (apt-get install wine64)" >&2
  exit 2
}

work=$(mktemp -d /tmp/kelvo-stack-wine.XXXXXX)
if $keep; then
  echo "check-stack-wine: files in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# The same sources and flags for both; fmt, the one library the errors
# package uses, is taken header-only for Windows (no Windows build of it here).
sources=(tools/stack-probe/stack_probe.cpp common/errs/value.cpp common/errs/errors.cpp common/errs/stack.cpp
  common/errs/dwarf.cpp)
flags=(-std=c++23 -O2 -g1 -fno-omit-frame-pointer -Wall -Wextra -Werror -Wno-maybe-uninitialized -I.)
mkdir -p "$work/include"
ln -s /usr/include/fmt "$work/include/fmt"

echo "check-stack-wine: building the probe for Linux and for Windows"
g++ "${flags[@]}" -o "$work/stack-probe" "${sources[@]}" common/errs/stack_posix.cpp -lfmt &
linux=$!
x86_64-w64-mingw32-g++-posix "${flags[@]}" -DFMT_HEADER_ONLY -isystem "$work/include" -o "$work/stack-probe.exe" \
  "${sources[@]}" common/errs/stack_windows.cpp -static
wait "$linux"

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
status=0

# 1. The stacks of both builds.
"$work/stack-probe" >"$work/linux.txt"
"$wine" "$work/stack-probe.exe" 2>"$work/wine.err" | tr -d '\r' >"$work/windows.txt"
if diff -u "$work/linux.txt" "$work/windows.txt" >"$work/stacks.diff"; then
  echo "check-stack-wine: stacks: the same frames on Linux and on Windows ($(grep -c '^  ' "$work/linux.txt") frames of $(grep -c '^stack ' "$work/linux.txt") stacks)"
else
  echo "check-stack-wine: stacks: Linux (-) and Windows (+) differ:"
  cat "$work/stacks.diff"
  status=1
fi

# 2. Every address of each build's program file, against addr2line.
every_address() { # NAME PROGRAM PREFIX RUNNER...
  local name=$1 program=$2 prefix=$3
  shift 3
  python3 scripts/stack_frames.py addresses --prefix "$prefix" "$program" >"$work/$name.addrs"
  "$@" "$program" --name <"$work/$name.addrs" | tr -d '\r' >"$work/$name.reader"
  python3 scripts/stack_frames.py addr2line --prefix "$prefix" "$program" <"$work/$name.addrs" >"$work/$name.addr2line"
  echo "check-stack-wine: every address of the $name build, the reader against addr2line:"
  python3 scripts/stack_frames.py compare --names reader,addr2line "$work/$name.reader" "$work/$name.addr2line" ||
    status=1
}
every_address linux "$work/stack-probe" "" env
every_address windows "$work/stack-probe.exe" x86_64-w64-mingw32- "$wine"

if ((status == 0)); then
  echo "check-stack-wine: OK"
else
  echo "check-stack-wine: FAILED"
fi
exit "$status"
