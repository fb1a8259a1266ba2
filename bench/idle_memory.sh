#!/usr/bin/env bash
# The resident memory of an idle service, and what a logged error adds.
# Makes a simulated machine with one NTFS volume C:, starts kelvo-cloud,
# kelvo-box and the agent's service under the simulated service control
# manager with the machine's clock frozen, and waits until the agent has
# enrolled (it shows its pairing code; it is never paired, so it makes no
# backup). Then, in each round:
#   - the service restarted and left alone until its resident size stops
#     moving: the idle figure. An unpaired service logs an error as it
#     starts (it has no device to dial), so this figure already holds what
#     naming that error's stack costs;
#   - kelvo-cloud stopped (the service logs the lost connection at error
#     level) and the machine's clock moved past the first check-in, which
#     fails: "Checkin failed" and its stage's error are logged at error
#     level, each with its stack text: the figure with one error more;
#   - the clock moved on, a check-in at a time, until 800 more check-ins
#     have failed, each logged so: the figure after 800 errors;
#   - kelvo-cloud started again at its address.
# An error is a failed check-in, counted by its "Checkin failed" record, in
# the log and in the files it rotates into.
# Each figure is read from the process's /proc/PID/status (resident,
# anonymous, file-backed) and smaps (the part of the program file that is
# resident). The reference, read in the same round: the same figures of
# kelvo-box, an idle process of the same code base (TLS, logging, the
# message packages) that logs no error. Prints medians and ranges.
#
#   bash bench/idle_memory.sh [--build DIR] [--no-build] [--rounds N] [--errors N] [--keep]
#
# --build DIR   the Release build (default build/bench, configured as
#               bench/backup_e2e.sh configures it; built here, only the
#               programs the run uses, -j2)
# --no-build    take the build's programs as they are
# --rounds N    rounds (default 3)
# --errors N    failed check-ins for the last figure (default 800)
# --keep        leave the machine's folder
# Nothing it starts outlives it.
set -euo pipefail
cd "$(dirname "$0")/.."
bdir=build/bench build=true rounds=3 keep=false many=800
while (($#)); do
  case "$1" in
    --build) bdir=$2 && shift ;;
    --no-build) build=false ;;
    --rounds) rounds=$2 && shift ;;
    --errors) many=$2 && shift ;;
    --keep) keep=true ;;
    -h | --help) sed -n '2,36p' "$0" | sed 's/^# \{0,1\}//' && exit 0 ;;
    *) echo "idle_memory.sh: unknown argument: $1 (try --help)" >&2 && exit 2 ;;
  esac
  shift
done

# shellcheck source=scripts/machine.sh
source scripts/machine.sh
trap cleanup EXIT
trap 'say "idle_memory.sh: interrupted" >&2; exit 130' INT TERM

mkdir -p build
step_log=build/bench-step.log
if $build; then
  say "== Building ($bdir)"
  if [[ ! -f $bdir/build.ninja ]]; then
    step "configuring $bdir" cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_SANITIZE=none \
      -DKELVO_BENCH=ON
  fi
  step "building the programs" ninja -C "$bdir" -j2 KelvoAgent KelvoAgentGUI KelvoCBT kelvo-sim kelvo-simd \
    kelvo-cloud kelvo-box
fi

work=$(mktemp -d /tmp/kelvo-idle.XXXXXX)
root=$work/m
bin=$work/bin
step_log=$work/step.log
install_machine_programs "$bdir"
install_agent_programs "$bdir"

say "== Making a machine in $root"
sim init "$root" >/dev/null
sim fact set elevation elevated >/dev/null
sim disk add --size 128M >/dev/null
sim volume add --disk 0 --size 96M --letter C --label System >/dev/null
step "powering the machine on" sim power on
# The check-in waits on the machine's clock; the bench moves it.
sim clock manual >/dev/null

say "== Starting the cloud and the service"
start_peers
start_service
enrolled() {
  for _ in $(seq 1 600); do
    agent info --json 2>/dev/null | grep -q '"pairingCode": *"[^"]' && return 0
    sleep 0.1
  done
  return 1
}
step "waiting for the agent's enrolment" enrolled || fail "the agent did not enrol (see $data/logs/agent.log)"
log=$data/logs/agent.log

# KiB: resident, anonymous, file-backed, the program file's resident part,
# and the anonymous memory in huge pages (in the service: the batch buffers
# it warms as it starts).
memory() { # PID
  local exe rss anon file prog huge
  exe=$(readlink "/proc/$1/exe")
  read -r rss anon file < <(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
    END { print r, a, f }' "/proc/$1/status")
  prog=$(awk -v exe="$exe" '/^[0-9a-f]+-[0-9a-f]+ / { n = length($0) - length(exe); mine = n > 0 && substr($0, n + 1) == exe }
    mine && /^Rss:/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps")
  huge=$(awk '/^AnonHugePages:/ { print $2 }' "/proc/$1/smaps_rollup")
  echo "$rss $anon $file $prog $huge"
}
# Until the resident size has not moved for two seconds (at most 30 s).
settle() { # PID
  local last="" now_ i
  for i in $(seq 1 30); do
    now_=$(awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup")
    [[ $now_ == "$last" ]] && ((i > 2)) && return 0
    last=$now_
    sleep 2
  done
}
# The failed check-ins so far, kept in $work/errors by a reader that follows
# the log by its name: the service renames a full log away and starts a new
# one, and a count of the current file alone would start again there. The
# reader reads the old file to its end before it turns to the new one, and
# ends with this script.
follow_errors() {
  python3 - "$log" "$work/errors" "$$" <<'EOF' &
import os, sys, time
log, out, parent = sys.argv[1], sys.argv[2], int(sys.argv[3])
marker = b'"msg":"Checkin failed"'
count, f, inode, part = 0, None, None, b""

def publish():
    with open(out + ".tmp", "w") as t:
        t.write(f"{count}\n")
    os.replace(out + ".tmp", out)

def take(data):
    global count, part
    lines = (part + data).split(b"\n")
    part = lines.pop()
    found = sum(marker in line for line in lines)
    if found:
        count += found
        publish()

publish()
while os.getppid() == parent:
    if f is None:
        try:
            f = open(log, "rb")
        except FileNotFoundError:
            time.sleep(0.05)
            continue
        inode = os.fstat(f.fileno()).st_ino
    data = f.read()
    if data:
        take(data)
        continue
    try:
        now = os.stat(log).st_ino
    except FileNotFoundError:
        now = inode
    if now != inode:
        take(f.read())
        f.close()
        f, part = None, b""
        continue
    time.sleep(0.05)
EOF
}
errors_logged() { cat "$work/errors" 2>/dev/null || echo 0; }
follow_errors

restart_service() {
  stop_service
  step "starting the kelvoagent service" sim service start kelvoagent
  step "waiting for the agent" enrolled || fail "the service did not come back (see $log)"
}
stop_cloud() {
  kill -TERM "$cloud_pid" && wait "$cloud_pid" 2>/dev/null || true
}
start_cloud() {
  rm -f "$work/cloud/cloud.addr"
  "$bin/kelvo-cloud" serve --dir "$work/cloud" --listen "$cloud_addr" >>"$work/cloud.out" 2>&1 &
  cloud_pid=$!
  wait_file "$work/cloud/cloud.addr" 30 || fail "kelvo-cloud did not start again: $(tail -5 "$work/cloud.out")"
}

# One line per figure in $work/results: ROUND WHAT RSS ANON FILE PROGRAM HUGE (KiB).
: >"$work/results"
for ((r = 1; r <= rounds; r++)); do
  say "== Round $r (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  restart_service
  pid=$(service_pid) || fail "the service's process is not running"
  settle "$pid"
  echo "$r idle $(memory "$pid")" >>"$work/results"
  echo "$r reference $(memory "$box_pid")" >>"$work/results"
  before=$(errors_logged)
  stop_cloud
  logged() {
    for _ in $(seq 1 300); do
      sim clock advance 1m >/dev/null
      (($(errors_logged) > before)) && return 0
      sleep 0.1
    done
    return 1
  }
  step "waiting for a failed check-in" logged || fail "the service logged no error (see $log)"
  settle "$pid"
  echo "$r error $(memory "$pid")" >>"$work/results"
  # A check-in at a time (they come every 3.5 to 6.5 minutes of the clock),
  # each waited for, until the service has logged $many errors more.
  many_logged() {
    local target=$((before + many)) n stalls=0
    while (((n = $(errors_logged)) < target)); do
      sim clock advance 7m >/dev/null
      for _ in $(seq 1 60); do
        (($(errors_logged) > n)) && break
        sleep 0.05
      done
      if (($(errors_logged) > n)); then stalls=0; else ((++stalls < 20)) || return 1; fi
    done
  }
  step "logging $many errors" many_logged || fail "the service stopped logging errors (see $log)"
  settle "$pid"
  echo "$r many $(memory "$pid")" >>"$work/results"
  start_cloud
  tail -n2 "$work/results" | head -n1 | awk '{ printf "  one error more: %d MiB resident, %d MiB anonymous, %d MiB of the program file\n",
    $3 / 1024, $4 / 1024, $6 / 1024 }'
  tail -n1 "$work/results" | awk -v n="$many" '{ printf "  %d errors more: %d MiB resident, %d MiB anonymous, %d MiB of the program file\n",
    n, $3 / 1024, $4 / 1024, $6 / 1024 }'
done

say "== Summary (MiB; median, range over $rounds rounds)"
python3 - "$work/results" "$program/KelvoAgent.exe" "$many" <<'EOF'
import os, statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
print(f"program file: {os.path.getsize(sys.argv[2]) / 2**20:.0f} MiB; "
      f"load average at the end {open('/proc/loadavg').read().split()[0]}")
print(f"{'':28} {'resident':>16} {'anonymous':>16} {'file-backed':>16} {'program file':>16} {'huge pages':>16}")
names = {"idle": "service, idle", "error": "service, one error more",
         "many": f"service, {sys.argv[3]} errors more", "reference": "kelvo-box, idle"}
for what in ("idle", "error", "many", "reference"):
    cols = []
    for i in range(2, 7):
        xs = [int(r[i]) / 1024 for r in rows if r[1] == what]
        cols.append(f"{statistics.median(xs):6.1f} ({min(xs):.0f}-{max(xs):.0f})")
    print(f"{names[what]:28} " + " ".join(f"{c:>16}" for c in cols))
# The growth of each round's own idle figure (resident, MiB).
for what in ("error", "many"):
    d = [(int(a[2]) - int(b[2])) / 1024 for a in rows if a[1] == what for b in rows if b[1] == "idle" and b[0] == a[0]]
    print(f"{names[what]} - idle, resident: median {statistics.median(d):.1f} MiB (" + ", ".join(f"{x:.1f}" for x in d) + ")")
EOF
