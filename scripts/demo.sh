#!/usr/bin/env bash
# Builds the programs and shows their main job against a stand-in desktop
# application listening in a temporary runtime directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build shows its progress as it goes: ninja's line gives the steps done
# and the seconds so far, and in a log, where ninja prints a line only as
# each step ends, with-progress.sh says every 10 s that it still runs. A
# first build on a busy machine takes minutes and must not look hung.
export NINJA_STATUS=${NINJA_STATUS:-"[%f/%t, %es] "}

echo "== checking the build tools"
bash scripts/ensure-tools.sh
echo "== configuring (cmake --preset default)"
cmake --preset default
echo "== building vantu-hook-handler, vantu-cli and the stand-in application"
bash scripts/with-progress.sh cmake --build --preset default --target vantu-hook-handler vantu-cli stand-in-app
echo

bin=build/default/bin
samples=tests/data
base=$(mktemp -d)
export TMPDIR=$base
runtime=$base/vantu-$(id -u)
mkdir -m 700 "$runtime"
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  rm -rf "$base"
}
trap cleanup EXIT

"$bin/stand-in-app" --hook "$runtime/app.sock" --command "$runtime/cli-prod.sock" &
app_pid=$!
for _ in $(seq 100); do [ -S "$runtime/app.sock" ] && [ -S "$runtime/cli-prod.sock" ] && break; sleep 0.05; done

# The application registers its hook socket; a second entry names a socket
# whose application has gone away.
printf '%s\n%s\n' "$runtime/app.sock" "$runtime/gone.sock" > "$runtime/active-hook-sockets"

debug_log=/tmp/vantu-hook-debug.log
log_size() { stat -c %s "$debug_log" 2>/dev/null || echo 0; }
echo "== hook event: the agent CLI pipes a PreToolUse event into vantu-hook-handler"
size_before=$(log_size)
"$bin/vantu-hook-handler" < "$samples/pre-tool-use.json" 2>&1
if [ "$(log_size)" -gt "$size_before" ]; then
  echo "   (a record was appended to the debug log $debug_log)"
else
  echo "   (no record was written to the debug log $debug_log: it is not a plain file of yours)"
fi
sleep 0.2
echo "== the registry afterwards (the dead socket was pruned):"
cat "$runtime/active-hook-sockets"

echo
echo "== status line: the agent CLI runs 'vantu-hook-handler statusline'; the application"
echo "   gets a StatusLine event and the user's own command (from settings.json) prints the line"
mkdir -p "$base/data" && cp "$samples/settings.json" "$base/data/"
VANTU_DATA_DIR="$base/data" "$bin/vantu-hook-handler" statusline < "$samples/statusline-input.json" 2>&1
sleep 0.2

echo
echo "== vantu: the user asks the running application for a new session"
mkdir -p "$base/my project"
"$bin/vantu-cli" "$base/my project" --provider claude -m opus
echo "   vantu exited with status $?"
sleep 0.2
