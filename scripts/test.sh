#!/usr/bin/env bash
# Builds everything and runs every test, then says which tests were skipped
# and why.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-tools.sh
cmake --preset default
cmake --build --preset default
status=0
ctest --preset default || status=$?
bash scripts/skipped-tests.sh build/default
exit "$status"
