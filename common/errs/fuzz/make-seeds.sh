#!/usr/bin/env bash
# Makes the DWARF fuzz target's seeds: the debug sections and function
# symbols of seed_unit.cpp compiled as this compiler does in several forms
# (line tables only or full, optimised or not, DWARF 5, 4 and 64-bit), each
# turned into the target's records (a section's number, its length, its
# bytes). Run by hand; the seeds are kept in dwarf_corpus/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/dwarf_corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

make() {  # name, compiler options
  local name=$1
  shift
  g++ "$@" -o "$work/$name" "$here/seed_unit.cpp"
  local s
  for s in .debug_info .debug_abbrev .debug_line .debug_str .debug_line_str .debug_aranges .debug_ranges \
           .debug_rnglists .debug_addr .debug_str_offsets; do
    objcopy --dump-section "$s=$work/$name$s" "$work/$name" "$work/$name.tmp" 2>/dev/null || true
  done
  nm --defined-only -S "$work/$name" | awk '$3 ~ /^[Tt]$/ { print $1, $2 }' >"$work/$name.symbols"
  python3 - "$work/$name" "$out/$name" <<'PY'
import os, struct, sys
src, dst = sys.argv[1], sys.argv[2]
names = ['.debug_info', '.debug_abbrev', '.debug_line', '.debug_str', '.debug_line_str', '.debug_aranges',
         '.debug_ranges', '.debug_rnglists', '.debug_addr', '.debug_str_offsets']
out = []
for number, name in enumerate(names):
    if os.path.exists(src + name):
        data = open(src + name, 'rb').read()
        out.append(struct.pack('<BI', number, len(data)) + data)
symbols = b''.join(struct.pack('<QQ', int(a, 16), int(n, 16)) for a, n in
                   (line.split() for line in open(src + '.symbols')))
out.append(struct.pack('<BI', len(names), len(symbols)) + symbols)
open(dst, 'wb').write(b''.join(out))
PY
}

make lines-o2 -g1 -O2
make full-o2 -g -O2
make full-o0 -g -O0
make v4-o2 -g -O2 -gdwarf-4
make dwarf64-o2 -g -O2 -gdwarf64
