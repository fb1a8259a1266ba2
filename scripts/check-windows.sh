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
# libbacktrace's header is plain C, the same for every target. The Windows
# build takes it from the libbacktrace it links; here the host compiler's
# copy stands in (the header alone, not the host's other headers).
bt_dir=$(mktemp -d)
trap 'rm -rf "$bt_dir"' EXIT
cp "$(gcc -print-file-name=include/backtrace.h)" "$bt_dir/"
failed=0
for f in "${files[@]}"; do
  if ! $cxx -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-maybe-uninitialized -I. -isystem "$bt_dir" "$f"; then
    echo "windows check: FAILED $f"
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "windows check: ${#files[@]} sources compile with $cxx"
