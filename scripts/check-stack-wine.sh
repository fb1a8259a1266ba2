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
#               the Windows build names, under wine, every address of its
#               own program file at which a name can change (every row of
#               every line program, every start and end of an inlined
#               call's, a function's or a unit's range, every function
#               symbol: scripts/stack_frames.py addresses), and the frames
#               are compared with the mingw-w64 addr2line -f -i of the same
#               file; frames that differ only in addr2line's forms (its
#               paths joined to the compilation directory, its outermost
#               names taken from the debug information, ...) are counted
#               apart by form.
#   3. stripped both builds stripped of symbols and debug information
#               (objcopy --strip-all) print their stack texts, which must
#               give every frame of the program as "<module>+0x<offset>"
#               (on Linux the link-time address, on Windows the offset in
#               the image); each build, unstripped, names those addresses
#               back, and they must name every function of the unstripped
#               build's text of the same place.
#
# Needs wine (Debian's wine64) and LLVM's dwarfdump (Debian's llvm); neither
# is in scripts/deps.sh, and the check is not part of CI. Exits 0 when the
# stacks match and every address gives the same frames as addr2line, but for
# its forms.
#
#   bash scripts/check-stack-wine.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=false
[[ ${1:-} == --keep ]] && keep=true

source scripts/wine.sh check-stack-wine

command -v x86_64-w64-mingw32-addr2line >/dev/null || {
  echo "check-stack-wine: no mingw-w64 binutils here (bash scripts/deps.sh)" >&2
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

# 2. Every address of the Windows build's program file, named under wine
# by the program itself, against the mingw-w64 addr2line.
exe=$work/stack-probe.exe
python3 scripts/stack_frames.py addresses --prefix x86_64-w64-mingw32- "$exe" >"$work/windows.addrs"
"$wine" "$exe" --name <"$work/windows.addrs" 2>>"$work/wine.err" | tr -d '\r' >"$work/windows.reader"
python3 scripts/stack_frames.py addr2line --prefix x86_64-w64-mingw32- "$exe" <"$work/windows.addrs" >"$work/windows.addr2line"
echo "check-stack-wine: every address of the Windows build, the reader under wine against addr2line:"
python3 scripts/stack_frames.py compare --names reader,addr2line --addr2line-of "$exe" --prefix x86_64-w64-mingw32- \
  "$work/windows.reader" "$work/windows.addr2line" >"$work/every-address.txt" || status=1
grep -v '^ \|^different' "$work/every-address.txt" | sed 's/^/  /'
grep -q '^different' "$work/every-address.txt" && sed -n '/^different/,$p' "$work/every-address.txt" | head -60

# 3. Stripped copies of both builds: frames by module and offset, named back
# by the unstripped build.
objcopy --strip-all "$work/stack-probe" "$work/stripped"
x86_64-w64-mingw32-objcopy --strip-all "$exe" "$work/stripped.exe"
"$work/stripped" >"$work/linux-stripped.txt"
"$wine" "$work/stripped.exe" 2>>"$work/wine.err" | tr -d '\r' >"$work/windows-stripped.txt"
image_base=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '$1 == "ImageBase" { print "0x" $2 }')
for side in linux windows; do
  if [[ $side == linux ]]; then
    module=stripped base=0 name=("$work/stack-probe" --name)
  else
    module=stripped.exe base=$image_base name=("$wine" "$exe" --name)
  fi
  # The addresses of the stripped texts, "" when a line is not of the form.
  python3 - "$work/$side-stripped.txt" "$module" "$base" >"$work/$side-stripped.addrs" <<'PY'
import re, sys
text, module, base = sys.argv[1], sys.argv[2], int(sys.argv[3], 16)
place = None
for line in open(text):
    line = line.rstrip("\n")
    if line.startswith("text "):
        place = line[5:]
    elif line.startswith("stack "):
        place = None
    elif place is not None:
        m = re.fullmatch(re.escape(module) + r"\+0x([0-9a-f]+)", line)
        print(f"{place}\t" + (hex(base + int(m[1], 16)) if m else ""))
PY
  cut -f2 "$work/$side-stripped.addrs" | { grep . || true; } | "${name[@]}" 2>>"$work/wine.err" | tr -d '\r' >"$work/$side-stripped.named"
  python3 - "$work/$side-stripped.addrs" "$work/$side-stripped.named" "$work/$side.txt" <<'PY' || status=1
import sys
addrs, named, unstripped = sys.argv[1:]
side = unstripped.rsplit("/", 1)[1].split(".")[0]
frames, at = {}, None
for line in open(named):
    line = line.rstrip("\n")
    if line.startswith("  "):
        frames[at].append(line.strip().rsplit(" ", 1)[0])
    elif line:
        at = line
        frames[at] = []
places = {}
bad = 0
for line in open(addrs):
    place, addr = line.rstrip("\n").split("\t")
    if not addr:
        bad += 1
    places.setdefault(place, []).extend(frames.get(addr, []))
want, place = {}, None
for line in open(unstripped):
    line = line.rstrip("\n")
    if line.startswith("text "):
        place = line[5:]
        want[place] = []
    elif line.startswith("stack "):
        place = None
    elif place is not None and line:
        want[place].append(line.rsplit(" ", 1)[0])
missing = [(p, f) for p, fs in want.items() for f in fs
           if not any(f in g.replace("[abi:cxx11]", "") for g in places.get(p, []))]
for p, f in missing:
    print(f"check-stack-wine: stripped: {side}: {f} of the text of {p} is not named back")
if bad:
    print(f"check-stack-wine: stripped: {side}: {bad} lines of the stripped texts are not <module>+0x<offset>")
lines = sum(len(v) for v in want.values())
if missing or bad or not want:
    sys.exit(1)
print(f"check-stack-wine: stripped: {side}: every function of {len(want)} texts ({lines} lines) named back from"
      " the stripped build's offsets")
PY
done
# The folder goes only once wine's server has left it.
if command -v wineserver >/dev/null; then wineserver -w || true; fi

if ((status == 0)); then
  echo "check-stack-wine: OK"
else
  echo "check-stack-wine: FAILED"
fi
exit "$status"
