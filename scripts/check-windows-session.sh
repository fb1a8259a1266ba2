#!/usr/bin/env bash
# Session rules of the Windows sources that the compiler does not see, wine
# does not enforce and the simulated machine cannot reach (the window code
# runs only on Windows). A source breaking one fails the Windows check:
#   - CreateProcessAsUserW names the new process's desktop
#     (STARTUPINFOW.lpDesktop): without it the process takes the starter's,
#     and a service's window station shows nothing to the user;
#   - a window owning a notification-area icon (Shell_NotifyIconW) hears the
#     shell's "TaskbarCreated" broadcast, which a message-only window
#     (HWND_MESSAGE) never receives, and NIM_ADD's answer is used, since the
#     shell refuses the icon while its taskbar is not up;
#   - a pipe stream is closed, never disconnected first: DisconnectNamedPipe
#     discards what the client has not read (a refusal's last message);
#   - SERVICE_STOPPED is reported once, by the dispatcher as its service
#     thread's last act, never by the service body.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
fail() {
  echo "windows session check: $1: $2"
  failed=1
}
while IFS= read -r f; do
  grep -q 'lpDesktop[[:space:]]*=' "$f" || fail "$f" "CreateProcessAsUserW without a desktop (lpDesktop)"
done < <(git ls-files -co --exclude-standard '*_windows.cpp' | xargs -r grep -l 'CreateProcessAsUserW' || true)
while IFS= read -r f; do
  grep -q '"TaskbarCreated"' "$f" || fail "$f" "a notification-area icon that is never added again after the shell restarts"
  if grep -q 'HWND_MESSAGE' "$f"; then fail "$f" "a message-only window hears no broadcast"; fi
  if grep -Eq '^[[:space:]]*(::)?Shell_NotifyIconW\(NIM_ADD' "$f"; then fail "$f" "NIM_ADD's answer dropped"; fi
done < <(git ls-files -co --exclude-standard '*_windows.cpp' | xargs -r grep -l 'Shell_NotifyIconW' || true)
while IFS= read -r f; do
  fail "$f" "a pipe stream disconnected before its close discards what the client has not read"
done < <(git ls-files -co --exclude-standard 'common/api/*_windows.cpp' | xargs -r grep -lE 'DisconnectNamedPipe\(h_\)' || true)
stopped=$(grep -c 'dwCurrentState = SERVICE_STOPPED' agent/server/dispatcher_windows.cpp || true)
((stopped == 1)) || fail agent/server/dispatcher_windows.cpp "SERVICE_STOPPED reported $stopped times, not once"
while IFS= read -r f; do
  fail "$f" "the service body reports SERVICE_STOPPED, which only the dispatcher reports"
done < <(git ls-files -co --exclude-standard 'agent/server/*.cpp' | grep -Ev '/dispatcher_|_test\.cpp$' |
  xargs -r grep -lE '\.State *= *StateStopped\b' || true)
((failed == 0)) || exit 1
echo "windows session check: desktops of started processes, the tray's icon, pipe closes and the one stop report hold"
