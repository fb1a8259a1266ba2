#!/usr/bin/env bash
# Runs the service's data folder on Windows (common/os/datafolder_windows.cpp
# and the gate of common/os/datafile.cpp) under wine, with opens of other
# programs held on its files and on a vendor folder a user made. Builds
# tools/datafolder-probe with mingw-w64 (the compiler of
# scripts/check-windows.sh) from the same sources, and shows:
#
#   1. files   while another program reads the certificate and a CA with no
#              sharing at all, the start leaves both where they are: each is
#              judged the service's on a handle that the sharing mode does
#              not refuse, tried again, and reported in use (the CA left out
#              of the connection's trust pool); once the handles close, the
#              next start reads both. Nothing is set aside. The CA folder's
#              set-aside and the trust pool's rule are the agent's own code
#              (agent/pair/trustdir.cpp, common/api/trust_folder.cpp); the
#              rest of the trust pool, and enrolment's reading of the
#              certificate, need the TLS library and protobuf, which have no
#              Windows build here.
#   2. folder  a vendor folder a user made (writable by every account), held
#              as a command prompt holds its current folder (no sharing of
#              deleting): the start tries to set it aside for a few seconds,
#              then fails, naming the folder and the open that holds it;
#              once the handle closes, the next start sets it aside whole
#              and makes its own.
#   3. store   the start's private copy of the store, renamed over
#              agent.db (Folder::Rename) while another program reads it,
#              sharing reading, reading and writing, or all three with
#              deleting. Windows 10 1709 and later replace it whatever the
#              holder shares (the rename class with POSIX semantics: the
#              holder keeps reading the old file); wine 8 does not have
#              that class (it answers STATUS_NOT_IMPLEMENTED, which the
#              step checks and prints), so the rename falls back to the
#              older class, which wine refuses while any handle holds the
#              target ("Access denied"): the store stays as it was, the
#              holder reads it, and once the handle closes the next
#              replace goes through.
#   4. copy    a copy other accounts read (Folder::Overwrite, written in
#              place, and Folder::RemoveUnheld): made, then made shorter;
#              while another program reads it sharing everything, neither
#              writes nor removes it (in use, the holder reads what it
#              opened); once the handle closes, both go through.
#
# What wine cannot show: it keeps no owners and no access lists of their own
# (each file has the user wine runs as for owner, and a list made from its
# Unix mode), so the probe counts that user as the service's account
# (KELVO_WINE_PROBE), and the user's vendor folder is told apart by what
# every account may do with it, never by its owner; nor can a folder's own
# list refuse the service's judging open there, so the backup privileges
# that open runs with, and the set-aside of a folder that refuses it all
# the same, are not shown. Wine grants no
# opportunistic locks, so that the open of the service's never waits for
# one (FILE_COMPLETE_IF_OPLOCKED) and the bounded read are run here only on
# their way without a lock; and it lets a folder with an open file inside it
# be renamed.
#
# Needs wine (Debian's wine64); it is not in scripts/deps.sh, and the check
# is not part of CI. Exits 0 when every step shows what it should.
#
#   bash scripts/check-datafolder-wine.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."

keep=false
[[ ${1:-} == --keep ]] && keep=true

source scripts/wine.sh check-datafolder-wine

work=$(mktemp -d /tmp/kelvo-datafolder-wine.XXXXXX)
holders=()
cleanup() {
  touch "$work/wineprefix/drive_c/release-files" "$work/wineprefix/drive_c/release-folder" \
    "$work/wineprefix/drive_c/release-store" "$work/wineprefix/drive_c/release-copy" 2>/dev/null || true
  for p in "${holders[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${server:-} ]] && WINEPREFIX=$work/wineprefix "$server" -k 2>/dev/null || true
  if $keep; then echo "check-datafolder-wine: files in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The data folder and what it needs of the errors, file, log and sync
# packages; fmt header-only (no Windows build of it here).
sources=(tools/datafolder-probe/datafolder_probe.cpp agent/pair/trustdir.cpp common/api/trust_folder.cpp
  common/os/datafolder.cpp common/os/datafolder_windows.cpp
  common/os/datafile.cpp common/os/datafile_windows.cpp common/errs/value.cpp common/errs/errors.cpp
  common/errs/stack.cpp common/errs/dwarf.cpp common/errs/stack_windows.cpp common/fs/win32_windows.cpp
  common/fs/utf16.cpp common/fs/fs.cpp common/fs/fs_windows.cpp common/fs/ntopen_windows.cpp
  common/fs/temporaries_windows.cpp common/util/random.cpp common/util/random_windows.cpp
  common/slog/slog.cpp common/slog/handler.cpp common/slog/handlers.cpp common/sync/context.cpp common/sync/event.cpp
  common/sync/sync.cpp common/sync/thread_windows.cpp)
mkdir -p "$work/include"
ln -s /usr/include/fmt "$work/include/fmt"
echo "check-datafolder-wine: building the probe for Windows"
x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -Wall -Wextra -Werror -Wno-maybe-uninitialized -I. -DFMT_HEADER_ONLY \
  -DKELVO_WINE_PROBE -isystem "$work/include" -o "$work/datafolder-probe.exe" "${sources[@]}" -static -lntdll -lbcrypt

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
drive=$WINEPREFIX/drive_c
server=""
for s in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  if command -v "$s" >/dev/null; then
    server=$(command -v "$s")
    break
  fi
done
probe() { "$wine" "$work/datafolder-probe.exe" "$@" 2>>"$work/wine.err" | tr -d '\r'; }
status=0
expect() { # what, file, pattern
  if grep -qE -- "$3" "$2"; then
    echo "  ok: $1"
  else
    echo "  FAILED: $1 (no line matching '$3')"
    status=1
  fi
}
expectNo() { # what, file, pattern
  if grep -qE -- "$3" "$2"; then
    echo "  FAILED: $1 ($(grep -E -- "$3" "$2" | head -1))"
    status=1
  else
    echo "  ok: $1"
  fi
}
# Lets the holders go (they wait for the file named in C:\ to exist) and
# waits for them to end.
release() { # name
  touch "$drive/$1"
  for p in "${holders[@]}"; do wait "$p"; done
  holders=()
}
# Starts a holder in the background and waits for its "held" line.
hold() { # path, file|folder, release, out
  "$wine" "$work/datafolder-probe.exe" hold "$1" "$2" "$3" >"$4" 2>>"$work/wine.err" &
  holders+=($!)
  for _ in $(seq 300); do
    grep -q '^held' "$4" && return 0
    grep -q '^error' "$4" && break
    sleep 0.1
  done
  echo "check-datafolder-wine: the holder of $1 did not hold it: $(cat "$4")"
  exit 1
}

echo "check-datafolder-wine: the service makes its folders and files"
probe make >"$work/make.txt" || { cat "$work/make.txt"; exit 1; }
sed 's/^/  /' "$work/make.txt"
# One wine server from here on (the first run made the prefix): the holders
# and the starts run side by side, and a server that ends with the last
# program of a step would race the next.
if [[ -n $server ]]; then
  "$server" -w
  "$server" -p
fi

echo "check-datafolder-wine: 1. files: a reader that shares nothing holds the certificate and the CA"
hold 'C:\ProgramData\kelvo\agent\endpoint.crt' file 'C:\release-files' "$work/hold-cert.txt"
hold 'C:\ProgramData\kelvo\agent\trusted.d\ca.crt' file 'C:\release-files' "$work/hold-ca.txt"
"$wine" "$work/datafolder-probe.exe" start 2>"$work/files-held.log" | tr -d '\r' >"$work/files-held.txt" || true
sed 's/^/  | /' "$work/files-held.txt"
grep -a '"level"' "$work/files-held.log" | sed 's/^/  | log: /' || true
expect "the certificate is in use, not read" "$work/files-held.txt" '^cert-not-read in-use: file is in use by another open'
expectNo "the CA folder's set-aside leaves the CA" "$work/files-held.txt" '^ca-set-aside'
expect "the CA is left out of the connection's trust pool" "$work/files-held.log" \
  'CA certificate is in use by another program, leaving it out of this connection.s trust'
expectNo "the trust pool reads no CA" "$work/files-held.txt" '^ca-read'
expectNo "nothing is set aside" "$work/files-held.txt" 'set-aside|untrusted'
expect "the certificate stays" "$work/files-held.txt" '^name C:\\ProgramData\\kelvo\\agent\\endpoint\.crt$'
expect "the CA stays" "$work/files-held.txt" '^name C:\\ProgramData\\kelvo\\agent\\trusted\.d\\ca\.crt$'
release release-files
probe start >"$work/files-free.txt" || true
echo "  the handles closed:"
sed 's/^/  | /' "$work/files-free.txt"
expect "the certificate is read" "$work/files-free.txt" "^cert-read \"the service's certificate\""
expect "the CA is read" "$work/files-free.txt" "^ca-read \"the service's CA\""
expectNo "nothing is set aside" "$work/files-free.txt" 'set-aside|untrusted'

echo "check-datafolder-wine: 2. folder: a user's vendor folder, held by a command prompt"
rm -rf "$drive/ProgramData/kelvo"
probe squat >"$work/squat.txt" || { cat "$work/squat.txt"; exit 1; }
hold 'C:\ProgramData\kelvo' folder 'C:\release-folder' "$work/hold-folder.txt"
probe start >"$work/folder-held.txt" && { echo "  FAILED: the start went on"; status=1; }
sed 's/^/  | /' "$work/folder-held.txt"
expect "the start fails, naming the folder and the open that holds it" "$work/folder-held.txt" \
  '^start-failed folder that another account made is held open by another program, it cannot be set aside.*\(path C:\\ProgramData\\kelvo\)'
expectNo "the folder is not set aside" "$work/folder-held.txt" '^name C:\\ProgramData\\kelvo\.untrusted-'
expect "the folder stays" "$work/folder-held.txt" '^name C:\\ProgramData\\kelvo$'
release release-folder
probe start >"$work/folder-free.txt" || true
echo "  the handle closed:"
sed 's/^/  | /' "$work/folder-free.txt"
expect "the folder is set aside whole" "$work/folder-free.txt" \
  '^set-aside C:\\ProgramData\\kelvo as C:\\ProgramData\\kelvo\.untrusted-[0-9a-f]{16}: folder may be written by another account'
expect "the user's file went with it" "$work/folder-free.txt" '^name C:\\ProgramData\\kelvo\.untrusted-'
[[ -n $(find "$drive/ProgramData" -maxdepth 2 -path '*kelvo.untrusted-*' -name "the user's") ]] &&
  echo "  ok: the user's file is in the folder set aside" || { echo "  FAILED: the user's file is not in the folder set aside"; status=1; }
expectNo "the start goes on" "$work/folder-free.txt" '^start-failed'

echo "check-datafolder-wine: 3. store: the private copy replaces a store another program reads"
probe rename-ex >"$work/rename-ex.txt" || true
sed 's/^/  | /' "$work/rename-ex.txt"
for share in r rw rwd; do
  echo "  the holder shares: $share"
  rm -f "$drive/release-store"
  probe store >"$work/store-$share.txt" || { cat "$work/store-$share.txt"; exit 1; }
  hold 'C:\ProgramData\kelvo\agent\agent.db' "file-$share" 'C:\release-store' "$work/hold-store-$share.txt"
  probe replace >"$work/replace-held-$share.txt" || true
  sed 's/^/  | /' "$work/replace-held-$share.txt"
  release release-store
  sed 's/^/  | /' "$work/hold-store-$share.txt"
  expect "the holder reads the store it opened" "$work/hold-store-$share.txt" '^holder-read "the old store"'
  if grep -q '^rename-ex taken' "$work/rename-ex.txt"; then
    expect "the copy replaces the held store" "$work/replace-held-$share.txt" '^replaced$'
    expect "the store reads the copy" "$work/replace-held-$share.txt" '^store-reads "the new store"'
  else
    expect "without the class, the held store is not replaced" "$work/replace-held-$share.txt" \
      '^replace-failed rename .*agent\.db\.copy: Access denied'
    expect "the store stays as it was" "$work/replace-held-$share.txt" '^store-reads "the old store"'
    probe replace >"$work/replace-free-$share.txt" || true
    expect "once the holder lets go, the copy replaces it" "$work/replace-free-$share.txt" '^replaced$'
    expect "the store reads the copy" "$work/replace-free-$share.txt" '^store-reads "the new store"'
    expectNo "no copy is left" "$work/replace-free-$share.txt" '^name .*agent\.db\.copy$'
  fi
done

echo "check-datafolder-wine: 4. a copy other accounts read is changed only while no other open holds it"
probe copy "the first copy, a long one" >"$work/copy-made.txt" || true
expect "a missing copy is made" "$work/copy-made.txt" '^copy-reads "the first copy, a long one"'
probe copy "the second" >"$work/copy-shorter.txt" || true
expect "a shorter copy leaves nothing of the longer one" "$work/copy-shorter.txt" '^copy-reads "the second"$'
hold 'C:\ProgramData\kelvo\agent\public-copy' file-rwd 'C:\release-copy' "$work/hold-copy.txt"
probe copy "the third" >"$work/copy-held.txt" || true
probe copy - >"$work/copy-held-remove.txt" || true
sed 's/^/  | /' "$work/copy-held.txt" "$work/copy-held-remove.txt"
expect "a held copy is in use, not written" "$work/copy-held.txt" '^copy-failed in-use'
expect "the held copy stays as it was" "$work/copy-held.txt" '^copy-reads "the second"$'
expect "a held copy is in use, not removed" "$work/copy-held-remove.txt" '^copy-failed in-use'
release release-copy
expect "the holder reads the copy it opened" "$work/hold-copy.txt" '^holder-read "the second"'
probe copy "the third" >"$work/copy-free.txt" || true
expect "once the holder lets go, the copy is written" "$work/copy-free.txt" '^copy-reads "the third"$'
probe copy - >"$work/copy-removed.txt" || true
expect "and removed" "$work/copy-removed.txt" '^copy-reads missing'

if ((status == 0)); then
  echo "check-datafolder-wine: OK"
else
  echo "check-datafolder-wine: FAILED"
fi
exit "$status"
