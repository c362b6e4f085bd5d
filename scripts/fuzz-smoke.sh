#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset, clang) and runs each one, from its
# seeds in fuzz/corpus/<name>/ and with fuzz/<name>.dict when there is one,
# for a bounded time. Fails on any finding: a broken property, a sanitizer
# report, a timeout or running out of memory.
#
#   scripts/fuzz-smoke.sh [seconds per target]    (default 30)
#
# Inputs found along the way go to build/fuzz/smoke/<name>/, never into the
# seed corpus; a failing input is kept there as crash-*, leak-*, timeout-*
# or oom-* and can be replayed with: build/fuzz/bin/fuzz_<name> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

bash scripts/ensure-tools.sh clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz

scratch=build/fuzz/smoke
failed=()
for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  program="build/fuzz/bin/fuzz_$name"
  work="$scratch/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  echo "== fuzz_$name for ${seconds}s"
  options=()
  [ -f "fuzz/$name.dict" ] && options+=("-dict=fuzz/$name.dict")
  status=0
  "$program" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
  done_line="$(grep -E '^Done [0-9]+ runs' "$work/log" || true)"
  if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
    tail -n 40 "$work/log" >&2
    echo "fuzz_$name: FAILED (exit $status); log and input in $work/" >&2
    failed+=("$name")
  else
    echo "fuzz_$name: $done_line, no finding"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
