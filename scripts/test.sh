#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite:
# AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the concurrency packages, then the mingw-w64 check of
# the Windows sources. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long it took: the CI budget is watched by these lines.
timed() {
  local start=$SECONDS
  "$@"
  echo "test.sh: $((SECONDS - start)) s for: $*"
}

timed bash scripts/deps.sh
# One job per core unless KELVO_JOBS says otherwise (a shared machine runs
# the suite beside other work with fewer).
jobs=${KELVO_JOBS:-$(nproc)}
export KELVO_JOBS=$jobs

cmake -S . -B build/asan -G Ninja -DKELVO_SANITIZE=address
timed cmake --build build/asan -j "$jobs"
timed ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DKELVO_SANITIZE=thread
timed cmake --build build/tsan -j "$jobs" --target kelvo_tsan_tests
# TSan needs a narrower address-space randomisation than newer kernels use;
# where the sandbox forbids turning randomisation off, run as it is.
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" true 2>/dev/null || norandom=()
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
timed "${norandom[@]}" ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

timed bash scripts/check-windows.sh
