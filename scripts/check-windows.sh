#!/usr/bin/env bash
# Compile-checks every Windows-only source with the mingw-w64 cross compiler.
# Syntax-only: the Windows builds of the third-party libraries are not
# available here, but our own headers and the Win32 calls are checked.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
mapfile -t files < <(git ls-files -co --exclude-standard '*_windows.cpp' | sort)
if ((${#files[@]} == 0)); then
  echo "windows check: no Windows sources"
  exit 0
fi
# One compiler per core (or per KELVO_JOBS): each source is checked on its own.
check_one() {
  if ! "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-maybe-uninitialized -I. "$1"; then
    echo "windows check: FAILED $1"
    return 1
  fi
}
export -f check_one
export cxx
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "${KELVO_JOBS:-$(nproc)}" bash -c 'check_one "$1"' _ || exit 1
echo "windows check: ${#files[@]} sources compile with $cxx"
bash scripts/check-windows-session.sh

# A handle opened with exact rights carries them in its type
# (common/fs/rights_windows.h), and a call it was not opened for must not
# compile: case 0 of the misuse source compiles, and each other case, one
# call on a handle without the right it needs, fails on that rule.
misuse=common/fs/testing/rights_misuse.cpp
misuse_cases=12
check_misuse() {
  local out
  if out=$("$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-maybe-uninitialized -I. \
    -DKELVO_MISUSE="$1" "$misuse" 2>&1); then
    if (($1 != 0)); then
      echo "windows check: FAILED $misuse case $1 compiles: a call on a handle without its right"
      return 1
    fi
  elif (($1 == 0)) || ! grep -qE 'HasAll|HasAny' <<<"$out"; then
    echo "windows check: FAILED $misuse case $1:"
    echo "$out" | head -20
    return 1
  fi
}
export -f check_misuse
export misuse
seq 0 "$misuse_cases" | xargs -n 1 -P "${KELVO_JOBS:-$(nproc)}" bash -c 'check_misuse "$1"' _ || exit 1
echo "windows check: $misuse_cases calls on handles without their rights do not compile"

# The change-tracking library is linked as a real DLL once, so that its
# export table can be checked: exactly the fourteen names the service looks
# up, nothing more.
dll_dir=$(mktemp -d)
trap 'rm -rf "$dll_dir"' EXIT
$cxx -std=c++23 -shared -O1 -Wall -Wextra -Werror -I. -DKELVODLL_BUILD -o "$dll_dir/KelvoCBT.dll" \
  Src/KelvoDll/exports.cpp Src/KelvoDll/library.cpp Src/KelvoDll/os_windows.cpp \
  Src/common/change_file.cpp Src/common/bitmap.cpp Src/common/km_user.cpp Src/common/guid_windows.cpp \
  Src/common/crc32_windows.cpp -static-libgcc -static-libstdc++ -static -lntdll -lole32
want="KelvoDllBufferFree
KelvoDllChangeFileGetInfo
KelvoDllChangeFilesGetBitmap
KelvoDllVolumeDeleteTrackingId
KelvoDllVolumeDisable
KelvoDllVolumeDisableShutdownTracking
KelvoDllVolumeEnable
KelvoDllVolumeEnableShutdownTracking
KelvoDllVolumeEndSnapshot
KelvoDllVolumeGetState
KelvoDllVolumeGetTrackingIdChanges
KelvoDllVolumeGetTrackingIdInfo
KelvoDllVolumeGetTrackingIds
KelvoDllVolumePrepareForSnapshot"
got=$(x86_64-w64-mingw32-objdump -p "$dll_dir/KelvoCBT.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | LC_ALL=C sort)
if [[ "$got" != "$want" ]]; then
  echo "windows check: KelvoCBT.dll exports differ:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "windows check: KelvoCBT.dll exports exactly the fourteen library functions"
