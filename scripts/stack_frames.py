#!/usr/bin/env python3
"""The addresses and frames with which the stack reader (common/errs/dwarf.cpp)
is checked against binutils, for bench/stack_check.sh and
scripts/check-stack-wine.sh.

  stack_frames.py addresses [--prefix P] FILE
      Every code address of FILE at which a name can change, one line each,
      "0xADDR KINDS" in address order; KINDS joins what starts or ends there:
        row     a row of a line program
        end     the end of a line sequence
        inline  the start or the end of a range of an inlined call
        func    the start or the end of a range of a function's entry
        unit    the start or the end of a range of a compilation unit
        symbol  the start or the end of a function symbol
      and two marks of the place, for explaining differences:
        gap       a range of an entry ends here and its next range starts
                  one byte later
        past-end  the last row at or before the address ends a sequence
      An address with a line is followed by the base name of its row's
      file, as objdump reads it. Only addresses inside FILE's code sections count (the linker leaves
      the line sequences and ranges of code it dropped at 0 or near it).
      The debug information is read with binutils' objdump (rows) and
      LLVM's dwarfdump (ranges), not with the reader under check, so a row
      or range the reader misses is checked all the same.

  stack_frames.py addr2line [--prefix P] FILE
      addr2line -f -i's frames of the "0xADDR ..." lines on standard input:
      each line itself, then one line per frame, innermost first,
      "  FUNCTION FILE:LINE" (demangled; no frame for an address it knows
      nothing of; a discriminator dropped): the form the reader's side
      prints.

  stack_frames.py compare [--names A,B] [--addr2line-of PROGRAM [--prefix P]] FIRST SECOND
      Compares two such listings of the same addresses and prints each
      address whose frames differ, with both, and then
      "compared N, equal M, ..., different K". Exits 1 when any differ.
      With --addr2line-of, SECOND is addr2line's listing of PROGRAM, and
      frames that differ only in addr2line's forms are counted apart, by
      form (see addr2line_rule).

  stack_frames.py explain [--list] PROGRAM ADDRESSES DIFFERENCES
      The cause of each difference that stack_bench --compare printed
      between the reader and libbacktrace (see CAUSES); prints the
      differences of no known cause in full, then the count of each cause.
      Exits 1 when a difference has no known cause.

P is the binutils prefix (x86_64-w64-mingw32- for a Windows program).
"""
import argparse
import bisect
import re
import shutil
import subprocess
import sys

ROW = re.compile(r"^\S.*?\s+(\d+|-)\s+(0x[0-9a-f]+)(?:\s+\d+)?(?:\s+x)?\s*$")
DIE = re.compile(r"^0x[0-9a-f]+:\s+(DW_TAG_\w+|NULL)")
DIE_ATTR = re.compile(r"^\s+(DW_AT_\w+)\s+\((.*)$")
DIE_RANGE = re.compile(r"^\s+\[(0x[0-9a-f]+), (0x[0-9a-f]+)\)")


def dwarfdump():
    for name in ("llvm-dwarfdump", "llvm-dwarfdump-14", "llvm-dwarfdump-15"):
        if shutil.which(name):
            return name
    sys.exit("stack_frames: no llvm-dwarfdump here (apt-get install llvm)")


def output_lines(cmd):
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors="replace", bufsize=1 << 20) as p:
        yield from p.stdout
        if p.wait() != 0:
            sys.exit(f"stack_frames: {' '.join(cmd)} failed")


def addresses(prefix, path, out):
    kinds = {}

    def add(addr, kind):
        kinds.setdefault(addr, set()).add(kind)

    rows = []  # (address, ends a sequence, file base name as objdump reads it)
    for line in output_lines([prefix + "objdump", "--dwarf=decodedline", path]):
        m = ROW.match(line)
        if m:
            addr, end = int(m.group(2), 16), m.group(1) == "-"
            add(addr, "end" if end else "row")
            rows.append((addr, end, line.split()[0]))

    # The code ranges of entries, as LLVM's dwarfdump resolves them (the
    # range lists of binutils 2.40's dump stop at the first list of each
    # table).
    def entry_ranges(tag, low, high, ranges):
        if tag is None:
            return
        if ranges:
            ranges = sorted(r for r in ranges if r[1] > r[0])
        elif low is not None and high is not None and high > low:
            ranges = [(low, high)]
        for i, (lo, hi) in enumerate(ranges or []):
            add(lo, tag)
            add(hi, tag)
            if i + 1 < len(ranges) and ranges[i + 1][0] == hi + 1:
                add(hi, "gap")

    tags = {"DW_TAG_inlined_subroutine": "inline", "DW_TAG_subprogram": "func", "DW_TAG_compile_unit": "unit"}
    tag, low, high, ranges = None, None, None, None
    for line in output_lines([dwarfdump(), "--debug-info", path]):
        m = DIE.match(line)
        if m:
            entry_ranges(tag, low, high, ranges)
            tag, low, high, ranges = tags.get(m.group(1)), None, None, None
            continue
        if tag is None:
            continue
        m = DIE_ATTR.match(line)
        if m:
            name, value = m.groups()
            if name == "DW_AT_low_pc":
                low = int(value.split()[0].rstrip(")"), 16)
            elif name == "DW_AT_high_pc":
                high = int(value.split()[0].rstrip(")"), 16)
            elif name == "DW_AT_ranges":
                ranges = []
            continue
        m = DIE_RANGE.match(line)
        if m and ranges is not None:
            ranges.append((int(m.group(1), 16), int(m.group(2), 16)))
    entry_ranges(tag, low, high, ranges)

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
    # Past an end of sequence: the last row at or before the address ends
    # one (a row at the same address starts the next sequence there).
    rows.sort(key=lambda r: (r[0], not r[1]))
    starts = [r[0] for r in rows]
    for addr in sorted(kinds):
        if not any(lo <= addr < hi for lo, hi in code):
            continue
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and rows[i][1]:
            kinds[addr].add("past-end")
        file = f" {rows[i][2]}" if i >= 0 and not rows[i][1] else ""
        out.write(f"0x{addr:x} {','.join(sorted(kinds[addr]))}{file}\n")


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


# GCC's clones: " [clone .cold]" demangled, ".cold" in a C name.
CLONE = re.compile(r"(( \[clone [^\]]*\])|(\.(cold|part|constprop|isra|lto_priv)(\.\d+)?))+$")


def short_name(name):
    """A demangled name without clone suffixes, qualifiers and its last
    parameter list."""
    name = CLONE.sub("", name)
    name = re.sub(r"( const| volatile| &&| &| noexcept)+$", "", name)
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def base_name(name):
    """The function's own identifier: no scope, no template arguments (the
    debug information spells them as the source does, the demangler as the
    symbol encodes them)."""
    depth, end = 0, len(name)
    for i in range(len(name) - 1, -1, -1):
        c = name[i]
        if c == ">":
            depth += 1
            if depth == 1:
                end = i
        elif c == "<":
            depth -= 1
            if depth == 0:
                name = name[:i]
                break
        elif depth == 0:
            break
    return name.rsplit("::", 1)[-1].rsplit(" ", 1)[-1]


# The forms in which addr2line's frames differ from the reader's without
# either being wrong (docs/performance.md, "Naming stacks"): the rule that
# makes a reader frame and an addr2line frame the same, or None.
def addr2line_rule(r, a, outermost, aliases, row_file):
    rules = set()
    (rf, rfile, rline), (af, afile, aline) = r, a
    if rfile != afile:
        if rfile and not rfile.startswith("/") and afile.startswith("/") and afile.endswith("/" + rfile):
            rules.add("path")  # a directory relative to the compilation's, which addr2line joins to it
        elif not rfile and rline == 0 and aline == 0:
            rules.add("no-line")  # no line information: addr2line names the COFF symbol table's source file
        elif rline == aline and row_file and rfile.rsplit("/", 1)[-1] == row_file:
            # The row's file as objdump reads it: a sequence that never sets
            # its file register has file 1, which addr2line takes for the
            # unit's own source file.
            rules.add("file-1")
        else:
            return None
    elif rline != aline:
        return None
    if rf != af:
        if not outermost:
            return None
        # The reader names the outermost function from the symbol table,
        # addr2line from the debug information (a plain name, or none).
        ra, aa = short_name(short_name(rf)), short_name(short_name(af))
        if not af or ra == aa or ra.endswith("::" + aa) or base_name(ra) == base_name(aa):
            rules.add("outer-name")
        elif short_name(af) in aliases:
            rules.add("alias")  # code that identical-code folding gave several names
        else:
            return None
    return rules


def symbol_names(prefix, program):
    """The function symbols' names (short forms) by start address, sorted."""
    by_start = {}
    for line in output_lines([prefix + "nm", "-C", "--defined-only", program]):
        m = re.match(r"^([0-9a-f]+) [tTwW] (.*)$", line.rstrip("\n"))
        if m and not m.group(2).startswith("."):
            by_start.setdefault(int(m.group(1), 16), set()).add(short_name(m.group(2)))
    starts = sorted(by_start)
    return starts, by_start


def compare(first, second, names, out, program=None, prefix=""):
    a, b = blocks(first), blocks(second)
    starts, by_start = symbol_names(prefix, program) if program else ([], {})
    if [h for h, _ in a] != [h for h, _ in b]:
        sys.exit(f"stack_frames: {first} and {second} do not list the same addresses")
    different, known = 0, {}
    for (head, fa), (_, fb) in zip(a, b):
        if fa == fb:
            continue
        if program and len(fa) == len(fb):
            pa, pb = frames_of(fa), frames_of(fb)
            i = bisect.bisect_right(starts, int(head.split()[0], 16)) - 1
            aliases = by_start[starts[i]] if i >= 0 else set()
            f = head.split()
            row_file = f[2] if len(f) > 2 else None
            used = [addr2line_rule(x, y, k == len(pa) - 1, aliases, row_file if k == 0 else None)
                    for k, (x, y) in enumerate(zip(pa, pb))]
            if all(u is not None for u in used):
                key = ",".join(sorted(set().union(*used)))
                known[key] = known.get(key, 0) + 1
                continue
        different += 1
        out.write(f"different {head}\n {names[0]}\n")
        out.writelines(f + "\n" for f in fa)
        out.write(f" {names[1]}\n")
        out.writelines(f + "\n" for f in fb)
    for key, n in sorted(known.items()):
        out.write(f"same but for the form of addr2line's ({key}): {n}\n")
    same = sum(known.values())
    out.write(f"compared {len(a)}, equal {len(a) - different - same}, equal but for the form {same}, "
              f"different {different}\n")
    return 1 if different else 0


FRAME = re.compile(r"^  (.*) (\S*):(-?\d+)$")

# Differences between the reader and libbacktrace whose cause is known, and
# how each is recognised (docs/performance.md, "Naming stacks", says why).
CAUSES = {
    "alias": "the outermost names are two function symbols of one address and size (code that identical-code "
             "folding gave several names); each reader picks one",
    "gap": "libbacktrace bridges a one-byte gap between two ranges of one entry (it merges a range that starts "
           "one byte after the previous one ends) and names what that entry holds there",
    "past-end": "libbacktrace carries the last line of a sequence past the sequence's end; the line program "
                "gives no line there",
    "outside-parent": "an inlined call at an address that its parent function's own ranges leave out: "
                      "libbacktrace looks for inlined calls only inside a function that holds the address; "
                      "addr2line names the call as the reader does",
}


def frames_of(lines):
    out = []
    for f in lines:
        m = FRAME.match(f)
        out.append((m.group(1), m.group(2), int(m.group(3))) if m else (f.strip(), "", 0))
    return out


def diff_blocks(path):
    """stack_bench --compare's differences: [(head, reader frames, libbacktrace frames)]."""
    out, side = [], None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("different "):
                out.append((line[len("different "):], [], []))
            elif line in (" reader", " libbacktrace"):
                side = 1 if line == " reader" else 2
            elif line.startswith("  ") and out:
                out[-1][side].append(line)
    return out


def cause(kinds, r, l, aliases, addr, a2l):
    if r and l and len(r) == len(l) and r[:-1] == l[:-1] and r[-1][1:] == l[-1][1:]:
        names = aliases.get(addr, set())
        if r[-1][0] in names and l[-1][0] in names:
            return "alias"
    if "gap" in kinds and len(l) >= len(r) and (not r or not l or r[-1][0] == l[-1][0]):
        return "gap"
    if "past-end" in kinds and l and (not r or (len(r) == len(l) and [f[0] for f in r] == [f[0] for f in l]
                                                and r[1:] == l[1:] and r[0][1:] == ("", 0))):
        return "past-end"
    if len(r) > len(l) and l and r[-1][0] == l[-1][0] and a2l is not None and len(a2l) == len(r):
        return "outside-parent"
    return None


def explain(program, addrs_path, diff_path, list_all, out):
    kinds = {}
    with open(addrs_path) as f:
        for line in f:
            f = line.split()
            kinds[f[0]] = set(f[1].split(","))
    diffs = diff_blocks(diff_path)
    # The names of function symbols that share an address and a size, by
    # each address they hold.
    spans = {}
    for line in output_lines(["nm", "-C", "-S", "--defined-only", program]):
        m = re.match(r"^([0-9a-f]+) ([0-9a-f]+) [tTwW] (.*)$", line.rstrip("\n"))
        if m:
            spans.setdefault((int(m.group(1), 16), int(m.group(2), 16)), set()).add(m.group(3))
    wanted = {int(h.split()[0], 16) for h, _, _ in diffs}
    aliases = {}
    for (lo, size), names in spans.items():
        if len(names) > 1:
            for a in wanted:
                if lo <= a < lo + size:
                    aliases.setdefault(a, set()).update(names)
    # addr2line's frames where the reader has more than libbacktrace.
    more = [h for h, r, l in diffs if len(r) > len(l)]
    a2l = {}
    if more:
        import io
        buf = io.StringIO()
        addr2line("", program, more, buf)
        for head, frames in blocks_from(buf.getvalue()):
            a2l[head] = frames
    counts, unexplained = {}, []
    for head, r, l in diffs:
        addr = head.split()[0]
        c = cause(kinds.get(addr, set()), frames_of(r), frames_of(l), aliases, int(addr, 16), a2l.get(head))
        counts[c] = counts.get(c, 0) + 1
        if c is None:
            unexplained.append((head, r, l))
        elif list_all:
            out.write(f"{addr} {c}\n")
    for head, r, l in unexplained:
        out.write(f"unexplained {head}\n reader\n" + "".join(f + "\n" for f in r) + " libbacktrace\n" +
                  "".join(f + "\n" for f in l) + " addr2line\n" + "".join(f + "\n" for f in a2l.get(head, [])))
    for c, text in CAUSES.items():
        out.write(f"{counts.get(c, 0)} {c}: {text}\n")
    out.write(f"{len(unexplained)} unexplained\n")
    return 1 if unexplained else 0


def blocks_from(text):
    out = []
    for line in text.split("\n"):
        if line.startswith("0x"):
            out.append((line, []))
        elif line.startswith("  ") and out:
            out[-1][1].append(line)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="verb", required=True)
    for verb in ("addresses", "addr2line"):
        s = sub.add_parser(verb)
        s.add_argument("--prefix", default="")
        s.add_argument("file")
    s = sub.add_parser("explain")
    s.add_argument("--list", action="store_true")
    s.add_argument("program")
    s.add_argument("addresses")
    s.add_argument("differences")
    s = sub.add_parser("compare")
    s.add_argument("--names", default="first,second")
    s.add_argument("--addr2line-of", metavar="PROGRAM",
                   help="the second listing is addr2line's of PROGRAM: differences of form only count apart")
    s.add_argument("--prefix", default="")
    s.add_argument("first")
    s.add_argument("second")
    a = ap.parse_args()
    if a.verb == "addresses":
        addresses(a.prefix, a.file, sys.stdout)
    elif a.verb == "addr2line":
        addr2line(a.prefix, a.file, [l.rstrip("\n") for l in sys.stdin if l.strip()], sys.stdout)
    elif a.verb == "explain":
        sys.exit(explain(a.program, a.addresses, a.differences, a.list, sys.stdout))
    else:
        sys.exit(compare(a.first, a.second, a.names.split(","), sys.stdout, a.addr2line_of, a.prefix))


if __name__ == "__main__":
    main()
