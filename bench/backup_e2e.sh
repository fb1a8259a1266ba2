#!/usr/bin/env bash
# Full and incremental backups between real processes, against an outside
# tool. Makes a simulated machine with one NTFS volume E: of 1 GiB, about
# 60 % of it used by files of mixed sizes (random bytes), starts kelvo-cloud,
# kelvo-box and the agent's service under the simulated service control
# manager, pairs them, and then, in each round:
#   - the service restarted, and a full backup of E: ordered by kelvo-box
#     over loopback: the service's first backup;
#   - ntfsclone --save-image -o - of the same volume's bytes written through
#     a loopback TCP connection into a file (the reference);
#   - a second full backup (the service's memory warm);
#   - the block-transfer stream (BM_Transfer of bench/transfer_bench, one
#     run) as the ceiling;
#   - 1 % of the volume changed by 64 KiB writes at scattered places through
#     the volume device (inside the files' data), an incremental;
#   - 1 % changed once more by replacing files (2 of 4 MiB, 2 of 1 MiB, a
#     new one of 560 KiB), an incremental;
# with the CPU seconds of the agent's service, of the kernel daemon (which
# serves the agent's reads of the snapshot) and of kelvo-box over each
# backup, and the service's peak memory (from /proc). Prints a summary:
# medians and ranges.
#
#   bash bench/backup_e2e.sh [--build DIR] [--against DIR] [--rounds N] [--keep]
#
# --build DIR    the Release build with -DKELVO_BENCH=ON (default build/bench;
#                built here, only the targets the run uses, -j2)
# --against DIR  a second build's bin folder (KelvoAgent, kelvo-box, as
#                bench/backup_e2e.sh --save-bin writes it): each round runs
#                the backups with both, alternating, on the same machine
# --save-bin DIR copy the build's KelvoAgent and kelvo-box into DIR and stop
# --rounds N     rounds (default 1)
# --keep         leave the machine's folder
# With KELVO_BENCH_PERF=FILE set, each warm full backup is recorded by perf
# (the service's, kelvo-box's and the daemon's processes, call graphs) into
# FILE. Pin it as a whole, e.g. taskset -c 6,7 bash bench/backup_e2e.sh.
# Nothing it starts outlives it.
set -euo pipefail
cd "$(dirname "$0")/.."
bdir=build/bench against="" rounds=1 keep=false save_bin=""
while (($#)); do
  case "$1" in
    --build) bdir=$2 && shift ;;
    --against) against=$(realpath "$2") && shift ;;
    --save-bin) save_bin=$2 && shift ;;
    --rounds) rounds=$2 && shift ;;
    --keep) keep=true ;;
    -h | --help) sed -n '2,39p' "$0" | sed 's/^# \{0,1\}//' && exit 0 ;;
    *) echo "backup_e2e.sh: unknown argument: $1 (try --help)" >&2 && exit 2 ;;
  esac
  shift
done

# shellcheck source=scripts/machine.sh
source scripts/machine.sh
reader_pid="" perf_pid=""
bench_cleanup() {
  local rc=$?
  set +e
  [[ -n $reader_pid ]] && kill -TERM "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null
  [[ -n $perf_pid ]] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  # cleanup takes the exit status from $?.
  (exit "$rc")
  cleanup
}
trap bench_cleanup EXIT
trap 'say "backup_e2e.sh: interrupted" >&2; exit 130' INT TERM

say "== Building ($bdir)"
mkdir -p build
step_log=build/bench-step.log
if [[ ! -f $bdir/build.ninja ]]; then
  step "configuring $bdir" cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_SANITIZE=none \
    -DKELVO_BENCH=ON
fi
step "building the programs" ninja -C "$bdir" -j2 KelvoAgent KelvoAgentGUI KelvoCBT kelvo-sim kelvo-simd kelvo-cloud \
  kelvo-box transfer_bench
if [[ -n $save_bin ]]; then
  mkdir -p "$save_bin"
  cp -f "$bdir/agent/KelvoAgent" "$bdir/tools/kelvo-box/kelvo-box" "$save_bin/"
  say "saved KelvoAgent and kelvo-box in $save_bin"
  exit 0
fi

work=$(mktemp -d /tmp/kelvo-bench.XXXXXX)
root=$work/m
bin=$work/bin
step_log=$work/step.log
install_machine_programs "$bdir"
install_agent_programs "$bdir"
# The programs of each side of the comparison, swapped in before its backups.
mkdir -p "$work/side/a" "$work/side/b"
cp "$bdir/agent/KelvoAgent" "$bdir/tools/kelvo-box/kelvo-box" "$work/side/a/"
sides=(a)
if [[ -n $against ]]; then
  cp "$against/KelvoAgent" "$against/kelvo-box" "$work/side/b/"
  sides=(a b)
fi

say "== Making a machine in $root"
vol_size=$((1 << 30))
sim init "$root" >/dev/null
sim fact set elevation elevated >/dev/null
sim disk add --size 1040M >/dev/null
guid=$(sim volume add --disk 0 --size "$vol_size" --letter E --label Data)
sim reg set 'HKLM\SYSTEM\CurrentControlSet\Control\Class\{71A27CDD-812A-11D0-BEC7-08002BE2F802}' \
  UpperFilters REG_MULTI_SZ KelvoCbt >/dev/null
step "powering the machine on" sim power on

# Files of mixed sizes, about 620 MiB: 2 of 128 MiB, 10 of 16 MiB, 32 of
# 4 MiB, 48 of 1 MiB, 200 of 16-256 KiB, 300 of 1-16 KiB.
files=$work/files
make_files() {
  python3 - "$files" <<'EOF'
import os, random, sys
out = sys.argv[1]
rnd = random.Random(43)
sizes = [128 << 20] * 2 + [16 << 20] * 10 + [4 << 20] * 32 + [1 << 20] * 48
sizes += [rnd.randint(16, 256) << 10 for _ in range(200)] + [rnd.randint(1, 16) << 10 for _ in range(300)]
for i, n in enumerate(sizes):
    d = os.path.join(out, f"d{i % 8}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(n))
EOF
}
put_files() { # FILE...
  local f
  for f in "$@"; do sim file put E "/Data/${f#"$files"/}" --from "$f" >/dev/null; done
}
fill() {
  make_files
  local all=()
  # One after the other and the largest first: the simulated file system
  # refuses a large file once many small ones have cut up the free space.
  mapfile -t all < <(find "$files" -type f -printf '%s %p\n' | sort -k1,1nr -k2 | cut -d' ' -f2-)
  put_files "${all[@]}"
}
step "writing about 620 MiB of files on E:" fill
used=$(du -sb "$files" | cut -f1)
say "  $(find "$files" -type f | wc -l) files, $((used >> 20)) MiB"

say "== Starting the cloud, the backup device and the service"
start_peers
start_service
pair_agent
read -r vol_e _ < <(inventory_ids "$guid")
[[ $vol_e == v_* ]] || fail "E: missing from the inventory ($work/disks.json)"

cpu_seconds() { # PID
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}
now() { date +%s.%N; }

# Stops the service and starts it again, and waits until the agent is back
# on the device: its next backup is the service's first.
restart_service() {
  stop_service
  step "starting the kelvoagent service" sim service start kelvoagent
  connected() {
    for _ in $(seq 1 600); do
      box agents 2>/dev/null | grep -q "\"$agent_id" && return 0
      sleep 0.1
    done
    return 1
  }
  step "waiting for the agent to dial the device" connected || fail "the agent did not come back to kelvo-box"
}

# Swaps in one side's agent and device: the service stopped, the programs
# replaced, both started again and the agent back on the device.
use_side() { # a|b
  stop_service
  { kill -TERM "$box_pid" && wait "$box_pid"; } 2>/dev/null || true
  install_program "$work/side/$1/KelvoAgent" "$program/KelvoAgent.exe"
  install_program "$work/side/$1/kelvo-box" "$bin/kelvo-box"
  rm -f "$work/box/box.addr"
  "$bin/kelvo-box" serve --dir "$work/box" --authority "$work/cloud" --device-id "$device_id" --listen "$box_addr" \
    >>"$work/box.out" 2>&1 &
  box_pid=$!
  wait_file "$work/box/box.addr" 30 || fail "kelvo-box did not start again"
  restart_service
}

# The kernel daemon's process: the one running the machine's kelvo-simd.
daemon_pid() {
  local exe
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$bin/kelvo-simd" 2>/dev/null); do
    local p=${exe#/proc/}
    echo "${p%/exe}" && return 0
  done
  return 1
}

# One backup of E:, timed from the order to the device's outcome, with the
# CPU seconds of the service, of the kernel daemon (the service's reads of
# the snapshot are served there) and of kelvo-box over it, and the service's
# peak resident memory. Appends a line to $work/results:
# SIDE LABEL SECONDS AGENT_CPU DAEMON_CPU BOX_CPU PEAK_KIB BYTES_SENT ROUND
timed_backup() { # SIDE LABEL TYPE
  local pid dpid
  pid=$(service_pid) || fail "the service's process is not running"
  dpid=$(daemon_pid) || fail "the kernel daemon is not running"
  echo 5 >"/proc/$pid/clear_refs" # the peak resident size starts again
  local cpu0 dcpu0 bcpu0 t0 t1 cpu1 dcpu1 bcpu1 peak
  cpu0=$(cpu_seconds "$pid") dcpu0=$(cpu_seconds "$dpid") bcpu0=$(cpu_seconds "$box_pid")
  if [[ -n ${KELVO_BENCH_PERF:-} && $2 == full ]]; then
    perf record -q -g -F 499 -p "$pid,$box_pid,$dpid" -o "$KELVO_BENCH_PERF" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
  fi
  t0=$(now)
  order_backup "$(printf '{"volumes":[{"volume_id":"%s","backup_type":"%s"}]}' "$vol_e" "$3")" ||
    fail "the $2 backup failed: $(cat "$work/outcome-$(cat "$work/last-backup")")"
  t1=$(now)
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" && wait "$perf_pid" || true
    perf_pid=""
  fi
  cpu1=$(cpu_seconds "$pid") dcpu1=$(cpu_seconds "$dpid") bcpu1=$(cpu_seconds "$box_pid")
  peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  local sent secs cpu dcpu bcpu
  sent=$(last_status "$(cat "$work/last-backup")" |
    python3 -c 'import json, sys; print(sum(int(v.get("bytes_sent", 0)) for v in (json.load(sys.stdin) or {}).get("volume") or []))')
  secs=$(echo "$t1 - $t0" | bc) cpu=$(echo "$cpu1 - $cpu0" | bc) dcpu=$(echo "$dcpu1 - $dcpu0" | bc)
  bcpu=$(echo "$bcpu1 - $bcpu0" | bc)
  echo "$1 $2 $secs $cpu $dcpu $bcpu $peak $sent $r" >>"$work/results"
  say "  $1 $2: $secs s, CPU agent $cpu s, daemon $dcpu s, kelvo-box $bcpu s, peak $((peak >> 10)) MiB," \
    "sent $((sent >> 20)) MiB"
}

# The reference: ntfsclone's image of the volume's bytes through a loopback
# TCP connection into a file beside the device's images, removed after.
# Appends "ref ntfsclone SECONDS 0 0 0 0 BYTES ROUND SIDE": each side's
# backups are measured against the reference run beside them, so that a
# machine that slows down between the sides does not skew their ratios.
vol_image=$work/volume.img
step "copying the volume's bytes for the reference" sim volume read E 0 "$vol_size" --to "$vol_image"
reference() { # SIDE
  local port_file=$work/reader.port ref_file=$work/box/reference.img
  rm -f "$port_file" "$ref_file"
  python3 - "$port_file" "$ref_file" >"$work/reader.out" <<'EOF' &
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
buf = bytearray(1 << 20)
view = memoryview(buf)
n = 0
with open(sys.argv[2], "wb") as out:
    while True:
        k = c.recv_into(buf)
        if not k:
            break
        out.write(view[:k])
        n += k
print(n)
EOF
  reader_pid=$!
  wait_file "$port_file" 10 || fail "the reference's reader did not start"
  local t0 t1
  t0=$(now)
  ntfsclone --save-image -o - "$vol_image" 2>/dev/null >"/dev/tcp/127.0.0.1/$(cat "$port_file")"
  wait "$reader_pid"
  t1=$(now)
  reader_pid=""
  rm -f "$ref_file"
  echo "ref ntfsclone $(echo "$t1 - $t0" | bc) 0 0 0 0 $(cat "$work/reader.out") $r $1" >>"$work/results"
  say "  ntfsclone: $(echo "$t1 - $t0" | bc) s, $(($(cat "$work/reader.out") >> 20)) MiB"
}

# The ceiling: one run of the block-transfer stream. Appends
# "ceiling BM_Transfer 0 0 0 0 0 BYTES_PER_SECOND ROUND SIDE".
ceiling() { # SIDE
  "$bdir/bench/transfer_bench" --benchmark_filter='^BM_Transfer/' --benchmark_format=json \
    >"$work/transfer.json" 2>/dev/null || fail "transfer_bench failed"
  local bps
  bps=$(python3 -c 'import json, sys; print(int([b for b in json.load(open(sys.argv[1]))["benchmarks"]
    if b.get("run_type") != "aggregate"][0]["bytes_per_second"]))' "$work/transfer.json")
  echo "ceiling BM_Transfer 0 0 0 0 0 $bps $r $1" >>"$work/results"
  say "  ceiling BM_Transfer: $((bps / 1000000)) MB/s"
}

# 1 % of the volume changed through the volume device: 164 pieces of 64 KiB
# (10.25 MiB) at scattered places inside the data of the files of 16 MiB and
# more (the file system's own records stay whole), new bytes each round.
# The files' runs are learnt once.
runs=$work/runs.json
learn_runs() {
  local f
  for f in $(find "$files" -type f -size +15M | sort); do
    sim file extents E "/Data/${f#"$files"/}"
    echo
  done >"$runs.lines"
  python3 - "$runs.lines" "$runs" <<'EOF'
import json, sys
text = open(sys.argv[1]).read()
dec = json.JSONDecoder()
runs, at = [], 0
while True:
    while at < len(text) and text[at].isspace():
        at += 1
    if at == len(text):
        break
    j, at = dec.raw_decode(text, at)
    cs = j["cluster_size"]
    runs += [(e["lcn"] * cs, e["clusters"] * cs) for e in j["extents"] if e["lcn"] >= 0]
json.dump(runs, open(sys.argv[2], "w"))
EOF
}
change_scattered() {
  local c=$work/change
  mkdir -p "$c"
  python3 - "$runs" "$r" "$c" <<'EOF'
import json, os, random, sys
runs = json.load(open(sys.argv[1]))
rnd = random.Random(1000 + int(sys.argv[2]))
piece = 64 << 10
# Every 64 KiB-aligned slot that lies wholly inside a run.
slots = []
for start, n in runs:
    first = start + (-start % piece)
    slots += range(first, start + n - piece + 1, piece)
chosen = sorted(rnd.sample(slots, 164))
with open(os.path.join(sys.argv[3], "offsets"), "w") as f:
    f.write("".join(f"{o}\n" for o in chosen))
with open(os.path.join(sys.argv[3], "piece"), "wb") as f:
    f.write(os.urandom(piece))
EOF
  local off
  while read -r off; do
    sim volume write E "$off" --from "$c/piece" >/dev/null
  done <"$c/offsets"
}

# 1 % of the volume changed by files: 2 of the 4 MiB files and 2 of the
# 1 MiB ones replaced, a new file of 560 KiB, about 10.7 MiB written.
change=0
change_files() {
  change=$((change + 1))
  local c=$work/change
  mkdir -p "$c"
  head -c $((4 << 20)) /dev/urandom >"$c/a"
  head -c $((1 << 20)) /dev/urandom >"$c/b"
  head -c $((560 << 10)) /dev/urandom >"$c/n"
  local big=() small=()
  mapfile -t big < <(find "$files" -type f -size 4M | sort | head -n $((2 * change)) | tail -n 2)
  mapfile -t small < <(find "$files" -type f -size 1M | sort | head -n $((2 * change)) | tail -n 2)
  for f in "${big[@]}"; do sim file put E "/Data/${f#"$files"/}" --from "$c/a" >/dev/null; done
  for f in "${small[@]}"; do sim file put E "/Data/${f#"$files"/}" --from "$c/b" >/dev/null; done
  sim file put E "/Data/new-$change.bin" --from "$c/n" >/dev/null
}

: >"$work/results"
r=0
learn_runs
for ((r = 1; r <= rounds; r++)); do
  for side in "${sides[@]}"; do
    say "== Round $r, side $side (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if [[ -n $against ]]; then use_side "$side"; else restart_service; fi
    timed_backup "$side" first full
    reference "$side"
    timed_backup "$side" full full
    ceiling "$side"
    change_scattered
    timed_backup "$side" inc-scattered incremental
    change_files
    timed_backup "$side" inc-files incremental
  done
done

say "== Summary"
python3 - "$work/results" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
med = statistics.median
def rng(xs, f="{:.2f}"):
    xs = list(xs)
    return (f + "-" + f).format(min(xs), max(xs))
# By (round, side): a side's backups against its own reference and ceiling.
ref = {(r[8], r[9]): float(r[2]) for r in rows if r[0] == "ref"}
ceil = {(r[8], r[9]): int(r[7]) for r in rows if r[0] == "ceiling"}
print(f"ntfsclone into a file: {med(ref.values()):.2f} s ({rng(ref.values())}); "
      f"load average at the end {open('/proc/loadavg').read().split()[0]}")
print(f"ceiling BM_Transfer: {med(ceil.values()) / 1e6:.0f} MB/s ({rng((c / 1e6 for c in ceil.values()), '{:.0f}')})")
for side in sorted({r[0] for r in rows if r[0] not in ("ref", "ceiling")}):
    by = lambda label: [r for r in rows if r[0] == side and r[1] == label]
    print(f"side {side}:")
    fulls = {}
    for label in ("first", "full"):
        rs = by(label)
        fulls[label] = {r[8]: float(r[2]) for r in rs}
        ratio = [ref[r[8], side] / float(r[2]) for r in rs]
        gb = lambda r: int(r[7]) / 1e9
        a = [float(r[3]) / gb(r) for r in rs]
        d = [float(r[4]) / gb(r) for r in rs]
        b = [float(r[5]) / gb(r) for r in rs]
        ce = [int(r[7]) / float(r[2]) / ceil[r[8], side] for r in rs if (r[8], side) in ceil]
        name = "first full (the service's first backup)" if label == "first" else "full (the service warm)"
        print(f"  {name}: {med(fulls[label].values()):.2f} s ({rng(fulls[label].values())}), "
              f"{med(int(r[7]) for r in rs) / 1048576:.0f} MiB sent")
        print(f"    ntfsclone / it, same round: {med(ratio):.2f} ({rng(ratio)}) (goal at least 1.0); "
              f"its rate / BM_Transfer's, same round: {med(ce):.2f} ({rng(ce)})")
        print(f"    CPU s per GB sent: agent {med(a):.2f}, the daemon's reads {med(d):.2f}, "
              f"agent with its reads {med(x + y for x, y in zip(a, d)):.2f}, kelvo-box {med(b):.2f}, "
              f"all three {med(x + y + z for x, y, z in zip(a, d, b)):.2f}")
    for label, name in (("inc-scattered", "incremental, 64 KiB writes scattered through the device"),
                        ("inc-files", "incremental, files replaced")):
        rs = by(label)
        pct = [100 * float(r[2]) / fulls["full"][r[8]] for r in rs]
        print(f"  {name}: {med(float(r[2]) for r in rs):.3f} s ({rng((float(r[2]) for r in rs), '{:.3f}')}), "
              f"{med(int(r[7]) for r in rs) / 1048576:.1f} MiB sent; {med(pct):.1f} % of the same round's warm full "
              f"({rng(pct, '{:.1f}')}) (goal at most 5 %)")
    print(f"  the service's peak resident {max(int(r[6]) for r in rows if r[0] == side) / 1024:.0f} MiB")
EOF
