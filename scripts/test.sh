#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite:
# AddressSanitizer + UndefinedBehaviorSanitizer over every test, then
# ThreadSanitizer over the concurrency packages, with the ThreadSanitizer
# build and then the mingw-w64 check of the Windows sources beside them
# from the start. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step says how long it took: the CI budget is watched by these lines.
timed() {
  local start=$SECONDS rc=0
  "$@" || rc=$?
  echo "test.sh: $((SECONDS - start)) s for: $*"
  return "$rc"
}

timed bash scripts/deps.sh
# One job per core unless KELVO_JOBS says otherwise (a shared machine runs
# the suite beside other work with fewer).
jobs=${KELVO_JOBS:-$(nproc)}
export KELVO_JOBS=$jobs

# The thread build starts first, niced to the lowest priority, and goes on
# beside the address build and then beside the address tests: the
# compilers take only what the other steps leave, so those keep the cores
# they ask for. The address build leaves some (its configuration, the last
# programs linked one by one), and the address tests much more (many of
# them wait on processes, sockets and the machine clock). The mingw-w64
# check of the Windows sources follows it at the same priority and goes on
# beside the thread tests if it has not ended by then. The side steps run
# in a process group of their own, so that a failure of the main steps
# ends them; their output is printed once the main steps have used it.
mkdir -p build
side_log=build/side-steps.log
win_log=build/windows-check.log
built=build/side-thread-built
rm -f "$built"
setsid bash -c '
  set -e
  cmake -S . -B build/tsan -G Ninja -DKELVO_SANITIZE=thread
  start=$SECONDS
  nice -n 19 cmake --build build/tsan -j "$KELVO_JOBS" --target kelvo_tsan_tests
  echo "test.sh: $((SECONDS - start)) s for: the thread build (from the start of the address build)"
  touch "$1"
  start=$SECONDS
  rc=0
  nice -n 19 bash scripts/check-windows.sh >"$2" 2>&1 || rc=$?
  echo "test.sh: $((SECONDS - start)) s for: the Windows check" >>"$2"
  exit "$rc"
' _ "$built" "$win_log" >"$side_log" 2>&1 &
side=$!
trap '[[ -n ${side:-} ]] && kill -- -"$side" 2>/dev/null; true' EXIT

cmake -S . -B build/asan -G Ninja -DKELVO_SANITIZE=address
timed cmake --build build/asan -j "$jobs"

tests_rc=0
timed ctest --test-dir build/asan --output-on-failure -j "$jobs" || tests_rc=$?
# The thread tests wait for the thread build only.
waited=$SECONDS
while [[ ! -e $built ]] && kill -0 "$side" 2>/dev/null; do
  sleep 1
done
echo "test.sh: $((SECONDS - waited)) s for: the rest of the thread build"
cat "$side_log"
side_rc=0
if [[ ! -e $built ]]; then
  wait "$side" || side_rc=$?
  side=
fi
if ((tests_rc != 0)); then
  echo "test.sh: the address tests failed"
  exit "$tests_rc"
fi
if ((side_rc != 0)); then
  echo "test.sh: the thread build failed"
  exit "$side_rc"
fi

# TSan needs a narrower address-space randomisation than newer kernels use;
# where the sandbox forbids turning randomisation off, run as it is.
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" true 2>/dev/null || norandom=()
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
tsan_rc=0
timed "${norandom[@]}" ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs" || tsan_rc=$?
win_rc=0
wait "$side" || win_rc=$?
side=
cat "$win_log"
if ((win_rc != 0)); then
  echo "test.sh: the Windows check failed"
fi
if ((tsan_rc != 0)); then
  echo "test.sh: the thread tests failed"
  exit "$tsan_rc"
fi
exit "$win_rc"
