#!/usr/bin/env bash
# Makes the VHDX fuzz target's seeds: files that qemu-img creates and writes,
# each turned into the target's compact form (the file's size, then its
# pages that hold anything but zeros). Run by hand; the seeds are kept in
# vhdx_corpus/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/vhdx_corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

make() {  # name, qemu-img create options, size, then qemu-io commands
  local name=$1 opts=$2 size=$3
  shift 3
  qemu-img create -q -f vhdx -o "$opts" "$work/$name.vhdx" "$size"
  for cmd in "$@"; do qemu-io -f vhdx -c "$cmd" "$work/$name.vhdx" >/dev/null; done
  python3 - "$work/$name.vhdx" "$out/$name" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = [struct.pack('<Q', len(data))]
for page in range(0, len(data) // 4096):
    chunk = data[page * 4096:(page + 1) * 4096].rstrip(b'\0')
    if chunk:
        out.append(struct.pack('<IH', page, len(chunk)) + chunk)
open(sys.argv[2], 'wb').write(b''.join(out))
PY
}

make empty-4m block_size=1M,log_size=1M 4M
make written-8m block_size=1M,log_size=1M 8M "write -P 0x5a 1M 4k" "write -P 0x33 7M 512"
make blocks-32m block_size=32M,log_size=1M 100M "write -P 0x11 64M 4k"
make large-1g block_size=8M,log_size=1M 1G "write -P 0x22 0 512" "write -P 0x44 1020M 4k"
make fixed-8m subformat=fixed,block_size=1M,log_size=1M 8M
make odd-size block_size=1M,log_size=1M 5000K "write -P 0x66 4M 4k"
