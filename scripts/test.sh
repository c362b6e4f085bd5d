#!/usr/bin/env bash
# Builds everything and runs every test, then says which tests were skipped
# and why.
set -euo pipefail
cd "$(dirname "$0")/.."
# uidmap (newuidmap, newgidmap) lets a normal user run the tests that need
# other users, in a user namespace mapped from the user's subordinate ids;
# acl (setfacl) gives the runtime directory's ACL tests their directories;
# python3 runs the example application against the programs; strace makes
# the kernel refuse a system call to a run, or holds a run at one.
bash scripts/ensure-tools.sh --optional uidmap acl python3 strace
cmake --preset default
# The build shows its progress as it goes: ninja's line gives the steps done
# and the seconds so far, and in a log, where ninja prints a line only as
# each step ends, with-progress.sh says every 10 s that it still runs. A
# first build on a busy machine takes minutes and must not look hung.
export NINJA_STATUS=${NINJA_STATUS:-"[%f/%t, %es] "}
bash scripts/with-progress.sh cmake --build --preset default
status=0
ctest --preset default || status=$?
bash scripts/skipped-tests.sh build/default
exit "$status"
