#!/usr/bin/env bash
# The agent's main job on a fresh simulated machine: installs what the build
# needs, builds the programs (Release, only what the run uses), makes a
# machine with a GPT disk, an EFI system partition and the NTFS volumes C:
# and E: holding a default set of sample files, installs and starts the
# agent as the "kelvoagent" service, starts the cloud (kelvo-cloud) and the
# backup device (kelvo-box), pairs the agent by its pairing code, lets the
# device order a full backup, changes files on both volumes, lets it order
# an incremental, reboots the machine in an orderly way (the service stops
# with it and starts again), changes files again and lets the device order
# a third backup, an incremental that E: (large enough for shutdown
# tracking) keeps across the reboot. Prints what each backup sent, each
# volume's backup type (and why a volume fell back to a differential), and
# whether the device could verify it. Exits 0 only when all three backups
# verify and E:'s third is an incremental.
#
#   bash scripts/run.sh [--keep]
#
# --keep leaves the machine's folder (its path is printed) for a look;
# every process the run started is stopped in any case.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# The machine's kernel formats its volumes with mkntfs and mkfs.fat, which
# live in the system directories an ordinary user's PATH lacks.
for d in /usr/sbin /sbin; do [[ :$PATH: == *:$d:* ]] || PATH=$PATH:$d; done
export PATH

keep=false
for a in "$@"; do
  case "$a" in
    --keep) keep=true ;;
    -h | --help)
      sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument: $a (try --help)" >&2
      exit 2
      ;;
  esac
done

# shellcheck source=scripts/machine.sh
source scripts/machine.sh

trap cleanup EXIT
trap 'say "run.sh: interrupted" >&2; exit 130' INT TERM

# --- Dependencies and the build -------------------------------------------
say "== Building"
mkdir -p build
step_log=build/run-step.log
step "installing the dependencies" bash scripts/deps.sh
bdir=build/release
if [[ ! -f $bdir/build.ninja ]]; then
  step "configuring the Release build in $bdir" \
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
fi
step "building the programs" cmake --build "$bdir" --target KelvoAgent KelvoAgentGUI KelvoCBT kelvo-sim kelvo-simd \
  kelvo-cloud kelvo-box

# --- The machine's folder ---------------------------------------------------
# A short path: the machine's sockets must fit a socket address.
work=$(mktemp -d /tmp/kelvo-run.XXXXXX)
root=$work/m
bin=$work/bin
step_log=$work/step.log

install_machine_programs "$bdir"

say "== Making a machine in $root"
sim init "$root" >/dev/null
# Runs as root or as an ordinary user: the machine's administrator either way.
sim fact set elevation elevated >/dev/null
# E: holds the change tracker's shutdown file (512 MiB) beside its data, so
# its changes survive an orderly reboot; the disk image is sparse, so what
# is never written takes no room. C: is too small for it.
sim disk add --size 800M >/dev/null
sim volume add --disk 0 --size 64M --kind efi >/dev/null
guid_c=$(sim volume add --disk 0 --size 72M --letter C --label System)
guid_e=$(sim volume add --disk 0 --size 640M --letter E --label Data)
# The change-tracking filter sits on every volume from power-on.
sim reg set 'HKLM\SYSTEM\CurrentControlSet\Control\Class\{71A27CDD-812A-11D0-BEC7-08002BE2F802}' \
  UpperFilters REG_MULTI_SZ KelvoCbt >/dev/null
install_agent_programs "$bdir"
step "powering the machine on" sim power on

# The default sample set: text, a few MiB of random data, many small files,
# a sparse file.
samples=$work/samples
mkdir -p "$samples"
python3 - "$samples" <<'EOF'
import os, random, sys
out = sys.argv[1]
rnd = random.Random(52)
words = "backup volume cluster snapshot agent device cloud change journal sector".split()
with open(os.path.join(out, "notes.txt"), "w") as f:
    for i in range(4000):
        f.write(" ".join(rnd.choice(words) for _ in range(12)) + "\n")
with open(os.path.join(out, "random.bin"), "wb") as f:
    f.write(rnd.randbytes(3 << 20))
# 8 MiB of which only the first and the last 256 KiB hold data: put as a
# sparse file, the rest stays a hole.
with open(os.path.join(out, "sparse.bin"), "wb") as f:
    f.write(rnd.randbytes(256 << 10))
    f.seek((8 << 20) - (256 << 10))
    f.write(rnd.randbytes(256 << 10))
os.makedirs(os.path.join(out, "small"))
for i in range(100):
    with open(os.path.join(out, "small", f"f{i:03d}.dat"), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(100, 6000)))
EOF
# The files the run puts on the machine, by volume and path, with their
# host copies: the received images must hold them.
declare -A expect=()
# Paths are written with "/" here; the machine takes them as they are.
put() { # VOLUME PATH HOSTFILE
  sim file put "$1" "$2" --from "$3" >/dev/null
}
put_samples() {
  local v=$1
  put "$v" /Samples/notes.txt "$samples/notes.txt"
  put "$v" /Samples/random.bin "$samples/random.bin"
  sim file put "$v" /Samples/sparse.bin --from "$samples/sparse.bin" --sparse >/dev/null
  for f in "$samples"/small/*; do put "$v" "/Samples/small/$(basename "$f")" "$f"; done
}
put_both() {
  put_samples C &
  local c=$!
  put_samples E || return
  wait "$c"
}
step "writing the sample files on C: and E:" put_both
for v in C E; do
  expect["$v:/Samples/notes.txt"]=$samples/notes.txt
  expect["$v:/Samples/random.bin"]=$samples/random.bin
  expect["$v:/Samples/sparse.bin"]=$samples/sparse.bin
  for f in "$samples"/small/*; do expect["$v:/Samples/small/$(basename "$f")"]=$f; done
done

# --- The peers and the service --------------------------------------------
say "== Starting the cloud, the backup device and the service"
start_peers
start_service
pair_agent

# The volumes' IDs from the agent's inventory.
read -r vol_c vol_e disk_id < <(inventory_ids "$guid_c" "$guid_e")
[[ $vol_c == v_* && $vol_e == v_* && $disk_id != - ]] || fail "C: or E: missing from the inventory ($work/disks.json)"
say "  C: is $vol_c, E: is $vol_e, the disk is $disk_id"

# --- Backups --------------------------------------------------------------
status=0
declare -a verify_lines=()
# One backup of both volumes and the disk's areas outside them, verified by
# the device before its verdict; then the report of what it sent.
backup() { # TYPE
  local type=$1
  local order
  order=$(printf '{"verify":true,"include_pre_partition_data":true,"include_non_volume_partitions":true,"volumes":[{"volume_id":"%s","backup_type":"%s"},{"volume_id":"%s","backup_type":"%s"}],"disks":[{"disk_id":"%s"}]}' \
    "$vol_c" "$type" "$vol_e" "$type" "$disk_id")
  order_backup "$order"
}
report() { # BACKUP_ID
  local id=$1
  python3 - "$(last_status "$id")" "$id" "$(cat "$work/duration-$id")" "$work/disks.json" <<'EOF'
import json, sys
last, bid, secs = json.loads(sys.argv[1]), sys.argv[2], max(float(sys.argv[3]), 1.0)
disk_of = {v["VolumeID"]: v.get("DiskID") for v in json.load(open(sys.argv[4])).get("Volumes") or []}
if last is None:
    print(f"  {bid}: no status report received")
    sys.exit(0)
mib = lambda n: f"{int(n) / 1048576:8.2f} MiB"
sent_total = 0
print(f"  backup {bid}: status {last.get('backup_status', '?')}")
print(f"    {'area':<28} {'type':<12} {'state':<10} {'data':>12} {'holes':>12} {'unchanged':>12}")
for v in last.get("volume") or []:
    total, sent, holes = (int(v.get(k, 0)) for k in ("bytes_total", "bytes_sent", "hole_punch_bytes_sent"))
    sent_total += sent
    print(f"    {'volume ' + v.get('volume_id', ''):<28} {v.get('backup_type', ''):<12} {v.get('volume_state', ''):<10} "
          f"{mib(sent)} {mib(holes)} {mib(max(total - sent - holes, 0))}")
    if v.get("diff_merge_reason"):
        print(f"      fell back to a differential: {v['diff_merge_reason']}")
    print(f"TYPE {v.get('volume_id', '')} {v.get('backup_type', '')}", file=sys.stderr)
keys = ("bytes_total", "bytes_sent", "hole_punch_bytes_sent")
for d in last.get("disk") or []:
    # A disk's figures hold its volumes': the areas outside them are the rest.
    total, sent, holes = (int(d.get(k, 0)) - sum(int(v.get(k, 0)) for v in last.get("volume") or []
                                                  if disk_of.get(v.get("volume_id")) == d.get("disk_id"))
                          for k in keys)
    sent_total += sent
    state = "failed" if "failed" in (d.get("pre_partition_data_status"), d.get("non_volume_partitions_status")) else "ok"
    print(f"    {'disk ' + d.get('disk_id', '') + ' (outside volumes)':<28} {d.get('backup_type', ''):<12} {state:<10} "
          f"{mib(sent)} {mib(holes)} {mib(max(total - sent - holes, 0))}")
print(f"    duration {secs:.0f} s, {sent_total / secs / 1048576:.2f} MiB/s")
print(f"SENT {sent_total}", file=sys.stderr)
EOF
}
# The received volumes, read by the file-system tools of another project:
# each is laid out as a restore writes its partition (the volume's image,
# then the partition's last sector, the backup boot sector, which came with
# the disk's areas), ntfsfix -n finds the file system sound, and ntfscat
# gives back every expected file with its bytes (compared by XXH64).
check_images() {
  local list=$work/expect.txt key
  : >"$list"
  for key in "${!expect[@]}"; do printf '%s\t%s\t%s\n' "${key%%:*}" "${key#*:}" "${expect[$key]}" >>"$list"; done
  python3 - "$list" "$work" "$work/disks.json" "$vol_c" "$vol_e" "$disk_id" <<'EOF'
import json, os, subprocess, sys
listing, work, disks, vol_c, vol_e, disk_id = sys.argv[1:]
inv = json.load(open(disks))
parts = {p["VolumeID"]: p for d in inv.get("Disks") or [] for p in d.get("Partitions") or [] if p.get("VolumeID")}
want = {}
for line in open(listing):
    v, path, host = line.rstrip("\n").split("\t")
    want.setdefault(v, []).append((path, host))
bad = False
tmp = os.path.join(work, "check")
os.makedirs(tmp, exist_ok=True)
for v, vid in (("C", vol_c), ("E", vol_e)):
    p = parts[vid]
    start, length = int(p["PartitionDataBytePosition"]), int(p["LengthBytes"])
    copy = os.path.join(tmp, v + ".img")
    subprocess.run(["cp", "--sparse=always", os.path.join(work, "box/images/volumes", vid + ".img"), copy], check=True)
    with open(os.path.join(work, "box/images/disks", disk_id + ".img"), "rb") as d, open(copy, "r+b") as c:
        d.seek(start + length - 512)
        c.truncate(length)
        c.seek(length - 512)
        c.write(d.read(512))
    fix = subprocess.run(["ntfsfix", "-n", copy], capture_output=True, text=True)
    if fix.returncode != 0:
        print(f"  ntfsfix -n refuses the copy of {v}: {(fix.stdout + fix.stderr).strip()}")
        bad = True
    files = []
    for i, (path, host) in enumerate(sorted(want.get(v, []))):
        out = os.path.join(tmp, f"{v}{i}")
        with open(out, "wb") as o:
            subprocess.run(["ntfscat", copy, path], stdout=o, stderr=subprocess.DEVNULL)
        files.append((path, host, out))
    sums = subprocess.run(["xxhsum", "-H1"] + [f for _, h, o in files for f in (h, o)],
                          capture_output=True, text=True).stdout.split("\n")
    hashes = [l.split()[0] for l in sums if l.strip()]
    for k, (path, host, out) in enumerate(files):
        if hashes[2 * k] != hashes[2 * k + 1]:
            print(f"  {v}:{path}: xxh64 {hashes[2 * k + 1]} in the copy, {hashes[2 * k]} on the machine")
            bad = True
    print(f"  {v}: ntfsfix -n {'OK' if fix.returncode == 0 else 'FAILED'}, {len(files)} files read back")
    subprocess.run(["rm", "-rf", copy] + [o for _, _, o in files])
sys.exit(1 if bad else 0)
EOF
}

run_backup() { # TYPE LABEL
  say "== $2 backup"
  local ok=true
  step "$2 backup of C: and E:" backup "$1" || ok=false
  local id
  id=$(cat "$work/last-backup")
  local outcome
  outcome=$(cat "$work/outcome-$id" 2>/dev/null)
  report "$id" 2>"$work/sent-$id"
  local line
  line=$(grep -o "verify $id: .*" "$work/box.out" | tail -n1 || true)
  say "  ${line:-verify $id: no verification line (outcome: $outcome)}"
  verify_lines+=("${line:-verify $id: none}")
  if ! $ok || [[ $line != "verify $id: OK"* ]]; then
    say "  the device's outcome: $outcome"
    status=1
    return
  fi
  if step "checking the received volumes with ntfsfix and ntfscat" check_images; then
    sed 's/^/  /' "$step_log"
  else
    status=1
  fi
}

run_backup full Full
full_id=$(cat "$work/last-backup")

# --- Changes ---------------------------------------------------------------
# On both volumes: a new file of BYTES random bytes, a small file replaced
# by the same bytes, another small file deleted; the expected files follow.
change_both() { # NAME BYTES CHANGED DELETED
  head -c "$2" /dev/urandom >"$samples/$1"
  for v in C E; do
    put "$v" "/Samples/$1" "$samples/$1"
    put "$v" "/Samples/small/$3" "$samples/$1"
    sim file delete "$v" "/Samples/small/$4"
  done
}
expect_changes() { # NAME CHANGED DELETED
  for v in C E; do
    expect["$v:/Samples/$1"]=$samples/$1
    expect["$v:/Samples/small/$2"]=$samples/$1
    unset "expect[$v:/Samples/small/$3]"
  done
}
say "== Changing files on C: and E:"
changes() {
  change_both new.bin 300000 f007.dat f011.dat
  cp "$samples/notes.txt" "$samples/notes2.txt"
  echo "a line written after the full backup" >>"$samples/notes2.txt"
  put C /Samples/notes.txt "$samples/notes2.txt"
}
step "writing new, changed and deleted files" changes
expect_changes new.bin f007.dat f011.dat
expect["C:/Samples/notes.txt"]=$samples/notes2.txt

run_backup incremental Incremental
incr_id=$(cat "$work/last-backup")

# --- An orderly reboot --------------------------------------------------------
say "== Rebooting the machine"
# The number of times kelvo-box saw an agent's connection come up.
connections() { grep -c '"event":"connection".*"state":"connected"\|"state":"connected".*"event":"connection"' "$work/box/box.jsonl" || true; }
reboot_machine() {
  local before
  before=$(connections)
  sim power reboot
  # The service stopped with the machine and started with it again: it
  # dials the device anew.
  for _ in $(seq 1 600); do
    (($(connections) > before)) && box agents | grep -q "\"$agent_id" && return 0
    sleep 0.1
  done
  echo "the agent did not connect to kelvo-box again after the reboot" >&2
  return 1
}
step "rebooting (the service stops, the machine restarts, the service starts)" reboot_machine ||
  fail "see $root/scm/kelvoagent.out and $data/logs/agent.log"

say "== Changing files on C: and E: again"
step "writing new, changed and deleted files" change_both after.bin 200000 f020.dat f021.dat
expect_changes after.bin f020.dat f021.dat

run_backup incremental "Incremental after the reboot"
reboot_id=$(cat "$work/last-backup")
e_type=$(sed -n "s/^TYPE $vol_e //p" "$work/sent-$reboot_id" 2>/dev/null)
say "  E: after the reboot: ${e_type:-no report}"
if [[ $e_type != incremental ]]; then
  say "  E: should have kept its chain across the orderly reboot"
  status=1
fi

# --- Summary ---------------------------------------------------------------
say "== Summary"
sent_of() {
  local s
  s=$(sed -n 's/^SENT //p' "$work/sent-$1" 2>/dev/null)
  echo "${s:-0}"
}
for l in "${verify_lines[@]}"; do say "  $l"; done
say "  bytes sent: full $(sent_of "$full_id"), incremental $(sent_of "$incr_id"), after the reboot $(sent_of "$reboot_id")"
say "  the backup after the reboot: E: ${e_type:-?}"
if ((status == 0)); then
  say "OK: all three backups verify, E:'s chain held across the reboot"
else
  say "FAILED: a backup did not verify or E: fell back (run with --keep to look at $work)"
fi
exit "$status"
