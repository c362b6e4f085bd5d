#!/usr/bin/env bash
# Runs a long step (a build) and passes on its exit status. On a terminal the
# build tool's own progress line shows the step under way; elsewhere (a log,
# a pipe) it prints a line only as each step ends, so this also says every
# 10 s how long the command has run: a long step never looks hung.
#
#   bash scripts/with-progress.sh COMMAND...
set -uo pipefail
if [ -t 1 ]; then
  exec "$@"
fi
"$@" &
command_pid=$!
trap 'kill "$command_pid" 2>/dev/null' INT TERM
started=$SECONDS
next=$((started + 10))
while kill -0 "$command_pid" 2>/dev/null; do
  sleep 1
  if [ "$SECONDS" -ge "$next" ] && kill -0 "$command_pid" 2>/dev/null; then
    echo "   ... still running after $((SECONDS - started)) s: $*"
    next=$((SECONDS + 10))
  fi
done
wait "$command_pid"
