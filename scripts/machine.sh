# shellcheck shell=bash
# Shell functions shared by the scripts that run the agent on a simulated
# machine against its peers (scripts/run.sh, bench/backup_e2e.sh,
# bench/idle_memory.sh): the progress of long steps, the clean-up on every
# way out, the machine's programs, the peers, the service and its pairing,
# and a backup ordered by kelvo-box. Sourced, never run; the caller sets
# `set -euo pipefail`.
#
# The globals they share with the caller: work (the machine's folder), root
# (the machine), bin (the machine's programs), program (the agent's program
# directory), data (the agent's data directory), keep (leave the folder),
# step_log, cloud_pid, box_pid, device_id, cloud_addr, box_addr, agent_id.

say() { printf '%s\n' "$*"; }
fail() {
  say "$(basename "$0"): $*" >&2
  exit 1
}

# Runs a step in the background and shows that it is alive once it takes
# longer than a second: its elapsed seconds on a terminal, a line every ten
# seconds otherwise. The step's output goes to the log; on failure its end
# is shown.
step_log=""
step_pid=""
step() {
  local what=$1
  shift
  local start=$SECONDS
  "$@" >"$step_log" 2>&1 &
  local pid=$!
  step_pid=$pid
  local shown=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    local t=$((SECONDS - start))
    if ((t >= 1)); then
      if [[ -t 1 ]]; then
        printf '\r  ... %s (%d s)' "$what" "$t"
        shown=1
      elif ((t / 10 > shown)); then
        shown=$((t / 10))
        printf '  ... %s (%d s)\n' "$what" "$t"
      fi
    fi
  done
  local rc=0
  wait "$pid" || rc=$?
  step_pid=""
  [[ -t 1 && $shown -eq 1 ]] && printf '\r\033[K'
  if ((rc != 0)); then
    say "  FAILED: $what (exit $rc); the last lines of its output:" >&2
    tail -n 20 "$step_log" >&2
    return "$rc"
  fi
  say "  done: $what ($((SECONDS - start)) s)"
}

# --- The clean-up, on every way out ----------------------------------------
work="" root="" bin="" cloud_pid="" box_pid="" keep=${keep:-false}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  say "== Stopping"
  # A step still running (interrupted) ends first, with what it started.
  if [[ -n $step_pid ]]; then
    local tree=("$step_pid") i=0 c
    while ((i < ${#tree[@]})); do
      for c in $(cat /proc/"${tree[i]}"/task/*/children 2>/dev/null); do tree+=("$c"); done
      i=$((i + 1))
    done
    kill -TERM "${tree[@]}" 2>/dev/null
    wait "$step_pid" 2>/dev/null
  fi
  if [[ -x $bin/kelvo-sim ]]; then
    "$bin/kelvo-sim" service control kelvoagent stop >/dev/null 2>&1
    # The service ends with its program: wait for its exit report.
    for _ in $(seq 1 100); do
      grep -q '^exit' "$root/scm/kelvoagent.reports" 2>/dev/null && break
      [[ -e $root/scm/kelvoagent.reports ]] || break
      sleep 0.1
    done
  fi
  for p in $box_pid $cloud_pid; do kill -TERM "$p" 2>/dev/null; done
  for p in $box_pid $cloud_pid; do wait "$p" 2>/dev/null; done
  [[ -x $bin/kelvo-sim ]] && { "$bin/kelvo-sim" power off >/dev/null 2>&1 || "$bin/kelvo-sim" power crash >/dev/null 2>&1; }
  # Whatever still runs a program of this machine (each was copied into
  # its folder) ends now: the service's holder, trays, the kernel daemon.
  local left=() exe
  [[ -n $work ]] && for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$work/*" 2>/dev/null); do
    exe=${exe#/proc/}
    left+=("${exe%/exe}")
  done
  if ((${#left[@]})); then
    kill -TERM "${left[@]}" 2>/dev/null
    sleep 1
    kill -KILL "${left[@]}" 2>/dev/null
  fi
  if [[ -z $work ]]; then
    :
  elif $keep; then
    say "The machine's folder stays: $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}

# --- The machine's programs -------------------------------------------------
# The machine's programs find their machine through the configuration
# beside them, so each gets a copy in the machine's own folders.
install_program() {
  ln -f "$1" "$2" 2>/dev/null || cp -f "$1" "$2"
}
# The simulation's programs and the peers from the build in $1 into $bin,
# for the machine at $root.
install_machine_programs() { # BUILD_DIR
  local bdir=$1 p
  mkdir -p "$bin"
  for p in kelvo-sim kelvo-simd KelvoCBT.dll; do install_program "$bdir/bin/$p" "$bin/$p"; done
  install_program "$bdir/tools/kelvo-box/kelvo-box" "$bin/kelvo-box"
  install_program "$bdir/tools/kelvo-cloud/kelvo-cloud" "$bin/kelvo-cloud"
  echo "$root" >"$bin/kelvo-machine.conf"
}
sim() { "$bin/kelvo-sim" "$@"; }
# The agent's programs in the machine's program directory.
install_agent_programs() { # BUILD_DIR
  local bdir=$1
  program="$root/Program Files/kelvo/agent"
  mkdir -p "$program"
  install_program "$bdir/agent/KelvoAgent" "$program/KelvoAgent.exe"
  install_program "$bdir/agent/gui/KelvoAgentGUI" "$program/KelvoAgentGUI.exe"
  install_program "$bdir/bin/KelvoCBT.dll" "$program/KelvoCBT.dll"
  echo "$root" >"$program/kelvo-machine.conf"
}
agent() { "$program/KelvoAgent.exe" "$@"; }

# --- The peers and the service --------------------------------------------
wait_file() { # FILE SECONDS
  for _ in $(seq 1 $(($2 * 10))); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  return 1
}
# kelvo-cloud and kelvo-box (as a new device) in $work/cloud and $work/box.
start_peers() {
  device_id=d_$(python3 -c 'import random, string; print("".join(random.choices(string.ascii_lowercase + string.digits, k=12)))')
  mkdir -p "$work/cloud" "$work/box"
  "$bin/kelvo-cloud" serve --dir "$work/cloud" >"$work/cloud.out" 2>&1 &
  cloud_pid=$!
  wait_file "$work/cloud/cloud.addr" 30 || fail "kelvo-cloud did not start: $(cat "$work/cloud.out")"
  cloud_addr=$(head -n1 "$work/cloud/cloud.addr")
  "$bin/kelvo-box" serve --dir "$work/box" --authority "$work/cloud" --device-id "$device_id" >"$work/box.out" 2>&1 &
  box_pid=$!
  wait_file "$work/box/box.addr" 30 || fail "kelvo-box did not start: $(cat "$work/box.out")"
  box_addr=$(head -n1 "$work/box/box.addr")
  say "  kelvo-cloud at $cloud_addr, kelvo-box ($device_id) at $box_addr"
}
# Registers the agent as the "kelvoagent" service and starts it through the
# machine's service control manager.
start_service() {
  # As an installer running as an administrator does: the vendor and the
  # data folder made as the service makes them (whatever a user left at
  # their names set aside whole) before anything of the installer's goes in.
  data="$root/ProgramData/kelvo/agent"
  sim install data-folder 'C:\ProgramData\kelvo\agent'
  # The agent trusts the cloud's authority, which issued the device's certificate too.
  mkdir -p "$data/trusted.d"
  cp "$work/cloud/ca/ca.crt" "$data/trusted.d/ca.crt"
  sim service put kelvoagent --display "Kelvo Agent" --start auto --path \
    "\"C:\\Program Files\\kelvo\\agent\\KelvoAgent.exe\" serve --service --env dev --cloud-address $cloud_addr --no-gui" \
    >/dev/null
  step "starting the kelvoagent service" sim service start kelvoagent
}
# The service's program process: the one running the installed KelvoAgent.exe
# with "serve".
service_pid() {
  local exe
  for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$program/KelvoAgent.exe" 2>/dev/null); do
    local p=${exe#/proc/}
    p=${p%/exe}
    tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -q ' serve ' && echo "$p" && return 0
  done
  return 1
}
# Stops the service and waits (at most 10 s) until its process is gone.
stop_service() {
  sim service control kelvoagent stop >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    service_pid >/dev/null || break
    sleep 0.1
  done
}
# Enrolment gives the agent its identity and a pairing code; the cloud pairs
# it with the device, and the agent dials the device.
pair_agent() {
  enrolled() {
    for _ in $(seq 1 600); do
      local j code
      if j=$(agent info --json 2>/dev/null); then
        code=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("pairingCode",""))' "$j")
        [[ -n $code ]] && { echo "$code" >"$work/pairing-code"; return 0; }
      fi
      sleep 0.1
    done
    return 1
  }
  step "waiting for the agent's enrolment" enrolled || fail "the agent did not enrol (see $data/logs/agent.log)"
  local code pair
  code=$(cat "$work/pairing-code")
  say "  pairing code: $code"
  pair=$("$bin/kelvo-cloud" ctl --dir "$work/cloud" pair "$code" "$device_id" "$box_addr") || fail "pairing: $pair"
  agent_id=${pair#ok }
  say "  paired agent $agent_id with $device_id"
  connected() {
    for _ in $(seq 1 600); do
      "$bin/kelvo-box" ctl --dir "$work/box" agents 2>/dev/null | grep -q "\"$agent_id" && return 0
      sleep 0.1
    done
    return 1
  }
  step "waiting for the agent to dial the device" connected || fail "the agent did not connect to kelvo-box"
}
# The volumes' IDs (by volume GUID) and the first disk's ID from the agent's
# inventory, on one line; "-" for each one missing. The inventory stays in
# $work/disks.json.
inventory_ids() { # GUID...
  agent disks >"$work/disks.json" || fail "KelvoAgent disks failed"
  python3 - "$work/disks.json" "$@" <<'EOF'
import json, sys
inv = json.load(open(sys.argv[1]))
ids = {}
for v in inv.get("Volumes") or []:
    for g in sys.argv[2:]:
        if g.strip("{}").lower() in json.dumps(v).lower():
            ids[g] = v["VolumeID"]
disks = [d["DiskID"] for d in inv.get("Disks") or []]
print(*[ids.get(g, "-") for g in sys.argv[2:]], disks[0] if disks else "-")
EOF
}

# --- Backups --------------------------------------------------------------
box() { "$bin/kelvo-box" ctl --dir "$work/box" "$@"; }
# Orders a backup from kelvo-box and waits for its outcome: the backup's ID
# in $work/last-backup, its outcome in $work/outcome-ID and its whole
# seconds in $work/duration-ID.
order_backup() { # ORDER_JSON
  local started
  started=$(box backup "$1") || fail "kelvo-box refused the order: $started"
  local id=${started#started }
  echo "$id" >"$work/last-backup"
  local start=$SECONDS
  local outcome=0
  box wait "$id" >"$work/outcome-$id" || outcome=$?
  echo "$((SECONDS - start))" >"$work/duration-$id"
  return "$outcome"
}
# The last status report kelvo-box received for a backup, as JSON; "null"
# when there is none.
last_status() { # BACKUP_ID
  python3 - "$work/box/box.jsonl" "$1" <<'EOF'
import json, sys
last = None
for line in open(sys.argv[1]):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    p = r.get("payload") or {}
    if r.get("event") == "envelope" and p.get("@type", "").endswith("BackupStatusResponse"):
        v = p.get("value") or {}
        if v.get("backup_id") == sys.argv[2]:
            last = v
print(json.dumps(last))
EOF
}
