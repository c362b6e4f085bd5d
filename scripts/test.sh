#!/usr/bin/env bash
# Builds everything and runs every test, then says which tests were skipped
# and why.
set -euo pipefail
cd "$(dirname "$0")/.."
# uidmap (newuidmap, newgidmap) lets a normal user run the tests that need
# other users, in a user namespace mapped from the user's subordinate ids;
# acl (setfacl) gives the runtime directory's ACL tests their directories;
# python3 runs the example application against the programs.
bash scripts/ensure-tools.sh --optional uidmap acl python3
cmake --preset default
# Ninja's progress line says which file it is on and for how long the build
# has run, so a long build on a busy machine never looks hung.
export NINJA_STATUS=${NINJA_STATUS:-"[%f/%t, %es] "}
cmake --build --preset default
status=0
ctest --preset default || status=$?
bash scripts/skipped-tests.sh build/default
exit "$status"
