#!/usr/bin/env python3
"""The addresses and frames with which the stack reader (common/errs/dwarf.cpp)
is checked against binutils, for bench/stack_check.sh and
scripts/check-stack-wine.sh.

  stack_frames.py addresses [--prefix P] FILE
      Every code address of FILE at which a name can change, one line each,
      "0xADDR KINDS" in address order; KINDS joins what starts or ends there:
        row     a row of a line program (an end of sequence included)
        inline  the start or the end of a range of an inlined call
        func    the start or the end of a range of a function's entry
        symbol  the start or the end of a function symbol
      Only addresses inside FILE's code sections count (the linker leaves
      the line sequences and ranges of code it dropped at 0 or near it).
      The debug information is read with binutils' objdump, not with the
      reader under check, so a row or range the reader misses is checked
      all the same.

  stack_frames.py addr2line [--prefix P] FILE
      addr2line -f -i's frames of the "0xADDR ..." lines on standard input:
      each line itself, then one line per frame, innermost first,
      "  FUNCTION FILE:LINE" (demangled; no frame for an address it knows
      nothing of; a discriminator dropped): the form the reader's side
      prints.

  stack_frames.py compare [--names A,B] FIRST SECOND
      Compares two such listings of the same addresses and prints each
      address whose frames differ, with both, and then
      "compared N, equal M, different K". Exits 1 when any differ.

P is the binutils prefix (x86_64-w64-mingw32- for a Windows program).
"""
import argparse
import re
import subprocess
import sys

ROW = re.compile(r"^\S.*?\s+(\d+|-)\s+(0x[0-9a-f]+)(?:\s+\d+)?(?:\s+x)?\s*$")
ENTRY = re.compile(r"^ <\d+><[0-9a-f]+>: Abbrev Number: \d+(?: \((\w+)\))?")
ATTR = re.compile(r"^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(\S+)")
RANGE = re.compile(
    r"^\s+([0-9a-f]{8,})\s+(?:([0-9a-f]{8,})\s+([0-9a-f]{8,})|([0-9a-f]{8,}) \(base address\)|(<End of list>))")


def output_lines(cmd):
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors="replace", bufsize=1 << 20) as p:
        yield from p.stdout
        if p.wait() != 0:
            sys.exit(f"stack_frames: {' '.join(cmd)} failed")


def addresses(prefix, path, out):
    kinds = {}

    def add(addr, kind):
        kinds.setdefault(addr, set()).add(kind)

    for line in output_lines([prefix + "objdump", "--dwarf=decodedline", path]):
        m = ROW.match(line)
        if m:
            add(int(m.group(2), 16), "row")

    # Entries with code: their low and high, or the offset of their range
    # list, resolved once the range lists are read (they follow the entries).
    lists = {}  # range list offset -> [(lo, hi)]
    pending = []  # (kind, range list offset)
    entry = {"tag": None}

    def flush():
        tag, low, high, rng = entry["tag"], entry.get("low"), entry.get("high"), entry.get("ranges")
        entry.clear()
        entry["tag"] = None
        if tag is None:
            return
        if low is not None and high is not None:
            add(low, tag)
            add(high if high > low else low + high, tag)  # an address, or a length (DWARF 4 and later)
        elif rng is not None:
            pending.append((tag, rng))

    attrs = {"DW_AT_low_pc": "low", "DW_AT_high_pc": "high", "DW_AT_ranges": "ranges"}
    current, first, in_ranges = None, True, False
    for line in output_lines([prefix + "objdump", "--dwarf=info", "--dwarf=Ranges", path]):
        m = ENTRY.match(line)
        if m:
            flush()
            t = m.group(1)
            entry["tag"] = "inline" if t == "DW_TAG_inlined_subroutine" else "func" if t == "DW_TAG_subprogram" else None
            continue
        if entry["tag"] is not None:
            m = ATTR.match(line)
            if m and m.group(1) in attrs:
                try:
                    entry[attrs[m.group(1)]] = int(m.group(2), 0)
                except ValueError:
                    pass
                continue
        if line.startswith("Contents of the .debug_r"):
            flush()
            in_ranges = True
            continue
        m = RANGE.match(line) if in_ranges else None
        if m:
            # A list runs from its first entry to its end; DWARF 5's dump
            # prints each entry's own offset, DWARF 4's the list's.
            off = int(m.group(1), 16)
            if first:
                current, first = off, False
            if m.group(5):
                first = True
            elif m.group(2) and "(start == end)" not in line:
                lists.setdefault(current, []).append((int(m.group(2), 16), int(m.group(3), 16)))
    flush()
    for kind, off in pending:
        for lo, hi in lists.get(off, []):
            add(lo, kind)
            add(hi, kind)

    # ELF symbols have sizes; COFF ones do not (the next one's start ends them).
    for line in output_lines([prefix + "nm", "--defined-only", "-S", path]):
        f = line.split()
        if len(f) == 4 and f[2] in "tTwW":
            lo = int(f[0], 16)
            add(lo, "symbol")
            add(lo + int(f[1], 16), "symbol")
        elif len(f) == 3 and f[1] in "tT":
            add(int(f[0], 16), "symbol")

    code = []
    for line in output_lines([prefix + "objdump", "-h", "-w", path]):
        f = line.split()
        if len(f) >= 7 and f[0].isdigit() and "CODE" in line and int(f[2], 16):
            code.append((int(f[3], 16), int(f[3], 16) + int(f[2], 16)))
    for addr in sorted(kinds):
        if any(lo <= addr < hi for lo, hi in code):
            out.write(f"0x{addr:x} {','.join(sorted(kinds[addr]))}\n")


def addr2line(prefix, path, heads, out):
    p = subprocess.run([prefix + "addr2line", "-a", "-f", "-i", "-C", "-e", path],
                       input="".join(h.split()[0] + "\n" for h in heads), capture_output=True, text=True,
                       errors="replace", check=True)
    lines = p.stdout.split("\n")
    # Each address ("0x" and 16 digits), then a function line and a place
    # line per frame.
    blocks, i = [], 0
    while i < len(lines):
        if not lines[i].startswith("0x"):
            i += 1
            continue
        frames = []
        i += 1
        while i + 1 < len(lines) and not lines[i].startswith("0x"):
            fn, place = lines[i], lines[i + 1].split(" (discriminator")[0]
            file, _, line = place.rpartition(":")
            frames.append(f"  {'' if fn == '??' else fn} {'' if file == '??' else file}:{int(line) if line.isdigit() else 0}")
            i += 2
        blocks.append([] if frames == ["   :0"] else frames)
    if len(blocks) != len(heads):
        sys.exit(f"stack_frames: {len(heads)} addresses, {len(blocks)} answers of addr2line")
    for h, frames in zip(heads, blocks):
        out.write(h + "\n")
        for f in frames:
            out.write(f + "\n")


def blocks(path):
    """The listing's blocks: [(head, [frame lines])]."""
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("0x"):
                out.append((line, []))
            elif line.startswith("  ") and out:
                out[-1][1].append(line)
    return out


def compare(first, second, names, out):
    a, b = blocks(first), blocks(second)
    if [h for h, _ in a] != [h for h, _ in b]:
        sys.exit(f"stack_frames: {first} and {second} do not list the same addresses")
    different = 0
    for (head, fa), (_, fb) in zip(a, b):
        if fa == fb:
            continue
        different += 1
        out.write(f"different {head}\n {names[0]}\n")
        out.writelines(f + "\n" for f in fa)
        out.write(f" {names[1]}\n")
        out.writelines(f + "\n" for f in fb)
    out.write(f"compared {len(a)}, equal {len(a) - different}, different {different}\n")
    return 1 if different else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="verb", required=True)
    for verb in ("addresses", "addr2line"):
        s = sub.add_parser(verb)
        s.add_argument("--prefix", default="")
        s.add_argument("file")
    s = sub.add_parser("compare")
    s.add_argument("--names", default="first,second")
    s.add_argument("first")
    s.add_argument("second")
    a = ap.parse_args()
    if a.verb == "addresses":
        addresses(a.prefix, a.file, sys.stdout)
    elif a.verb == "addr2line":
        addr2line(a.prefix, a.file, [l.rstrip("\n") for l in sys.stdin if l.strip()], sys.stdout)
    else:
        sys.exit(compare(a.first, a.second, a.names.split(","), sys.stdout))


if __name__ == "__main__":
    main()
