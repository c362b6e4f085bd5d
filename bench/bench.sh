#!/usr/bin/env bash
# Measures what one hook-mode run of vantu-hook-handler costs, against a
# minimal static C program doing only the unavoidable work. Prints the
# figures on its last lines.
#
#   bash bench/bench.sh [RUNS [HANDLER]]   (pairs per figure; default 400)
#
# HANDLER, when given, is a vantu-hook-handler binary measured in place of
# this tree's build (another release, for comparison).
#
# Every run uses its own TMPDIR under /var/tmp. As root the measurements run
# in a private mount namespace with a scratch /tmp, so the debug log records
# they write never reach the machine's real /tmp/vantu-hook-debug.log.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-400}

bash scripts/ensure-tools.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default --target vantu-hook-handler >/dev/null

work=$(mktemp -d /var/tmp/vantu-bench.XXXXXX)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "${2:-build/default/bin/vantu-hook-handler}" "$work/vantu-hook-handler"
cc -O2 -static -o "$work/reference-hook" bench/reference_hook.c
cc -O2 -static -o "$work/bench-driver" bench/bench_driver.c
cc -O2 -o "$work/sink" bench/sink.c
cc -O2 -o "$work/stall" bench/stall.c

uid=$(id -u)
one=$work/one
hundred=$work/hundred
mkdir -p -m 700 "$one/vantu-$uid" "$hundred/vantu-$uid" "$work/tmp"
socket=$one/vantu-$uid/app.sock
echo "$socket" > "$one/vantu-$uid/active-hook-sockets"
for _ in $(seq 100); do echo "$socket"; done > "$hundred/vantu-$uid/active-hook-sockets"

# Realistic events of exactly 1 KiB and 1 MiB.
make_event() {
  local size=$1 prefix='{"session_id":"9b2f1c7e-4a51-4d2e-9a0b-3f6c2d8e1a47","cwd":"/home/ana/proj","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"' suffix='"}}'
  printf '%s' "$prefix"
  head -c $((size - ${#prefix} - ${#suffix})) /dev/zero | tr '\0' x
  printf '%s' "$suffix"
}
make_event 1024 > "$work/event-1k.json"
make_event 1048576 > "$work/event-1m.json"

"$work/sink" "$socket" &
app_pid=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done

measure() {
  if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private sh -c 'mount --bind "$0/tmp" /tmp && exec "$@"' "$work" "$work/bench-driver" "$runs" "$@"
  else
    "$work/bench-driver" "$runs" "$@"
  fi
}
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so these runs append to the real /tmp/vantu-hook-debug.log and the figures include it"
fi

h=$work/vantu-hook-handler
read -r base_us ref_us ratio base_kib ref_kib < <(measure "$one" "$work/event-1k.json" "$h" "$one" "$work/event-1k.json" "$work/reference-hook")
read -r big_us _ big_ratio big_kib _ < <(measure "$one" "$work/event-1m.json" "$h" "$one" "$work/event-1k.json" "$h")
read -r many_us _ many_ratio _ _ < <(measure "$hundred" "$work/event-1k.json" "$h" "$one" "$work/event-1k.json" "$h")
r=$work/reference-hook
read -r ref_big_us _ ref_big_ratio _ _ < <(measure "$one" "$work/event-1m.json" "$r" "$one" "$work/event-1k.json" "$r")
read -r ref_many_us _ ref_many_ratio _ _ < <(measure "$hundred" "$work/event-1k.json" "$r" "$one" "$work/event-1k.json" "$r")
# The handler against the reference, pair by pair, with the larger inputs too.
read -r _ _ big_vs_ref _ _ < <(measure "$one" "$work/event-1m.json" "$h" "$one" "$work/event-1m.json" "$r")
read -r _ _ many_vs_ref _ _ < <(measure "$hundred" "$work/event-1k.json" "$h" "$hundred" "$work/event-1k.json" "$r")

syscalls="(strace not installed)"
if command -v strace >/dev/null 2>&1; then
  syscalls=$( (unshare -m --propagation private sh -c 'mount --bind "$0/tmp" /tmp && exec "$@"' "$work" \
      env TMPDIR="$one" strace -f -qq -o "$work/trace" "$h" < "$work/event-1k.json" 2>/dev/null ||
    env TMPDIR="$one" strace -f -qq -o "$work/trace" "$h" < "$work/event-1k.json" 2>/dev/null) ; grep -vc '^[0-9]* *+++' "$work/trace")
fi

# In a private /tmp as root, so the debug log records stay out of the real one.
in_private_tmp() {
  if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private sh -c 'mount --bind "$0/tmp" /tmp && exec "$@"' "$work" "$@"
  else
    "$@"
  fi
}

# The worst case: K listeners that each stall the run until its bound gives
# up on them. One run each, in seconds.
stalled_run() {
  local kind=$1 k=$2 event=$3 dir=$work/stall-$1-$2 stall_pid sockets=() args=("${@:4}")
  mkdir -p -m 700 "$dir/vantu-$uid"
  for i in $(seq "$k"); do sockets+=("$dir/vantu-$uid/stall-$i.sock"); done
  printf '%s\n' "${sockets[@]}" > "$dir/vantu-$uid/active-hook-sockets"
  "$work/stall" "$kind" "${sockets[@]}" &
  stall_pid=$!
  for _ in $(seq 100); do [ -S "${sockets[-1]}" ] && break; sleep 0.05; done
  sleep 0.2  # the queues are filled right after the last socket appears
  local start end
  start=$(date +%s%N)
  in_private_tmp env TMPDIR="$dir" VANTU_DATA_DIR="$work/data" "$h" "${args[@]}" < "$event" >/dev/null 2>&1
  end=$(date +%s%N)
  kill "$stall_pid"; wait "$stall_pid" 2>/dev/null || true
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }'
}
mkdir -p "$work/data"
printf '{"originalStatusLine":"echo status"}' > "$work/data/settings.json"
printf '{"session_id":"s","model":{"id":"m"},"context_window":{"context_window_size":200000}}' > "$work/statusline.json"
worst=""
for k in 1 3 10; do
  worst+=$(printf '\n  %2d listeners that never read (1 MiB event): %s s' "$k" "$(stalled_run unread "$k" "$work/event-1m.json")")
done
for k in 1 3 10; do
  worst+=$(printf '\n  %2d listeners with full queues (1 KiB event): %s s' "$k" "$(stalled_run full "$k" "$work/event-1k.json")")
done
worst+=$(printf '\n  status line with 1 full-queue listener: %s s' "$(stalled_run full 1 "$work/statusline.json" statusline)")

echo "runs per figure: $runs pairs, 1 KiB realistic event, one live socket"
printf 'wall time median: handler %s us, reference %s us, ratio %s (target <= 1.10)\n' "$base_us" "$ref_us" "$ratio"
printf 'peak resident memory: handler %s KiB (target <= 1024), reference %s KiB; 1 MiB event: %s KiB\n' "$base_kib" "$ref_kib" "$big_kib"
printf 'growth: 1 MiB event %s us = %s x the 1 KiB event (target <= 3)\n' "$big_us" "$big_ratio"
printf '        the reference with a 1 MiB event: %s us = %s x its 1 KiB run\n' "$ref_big_us" "$ref_big_ratio"
printf 'growth: 100 registry entries %s us = %s x one entry (target <= 2)\n' "$many_us" "$many_ratio"
printf '        the reference with 100 entries: %s us = %s x its one-entry run\n' "$ref_many_us" "$ref_many_ratio"
printf 'system calls in one hook-mode run: %s\n' "$syscalls"
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
printf 'against the reference (target <= 1.10): 1 KiB %s, 1 MiB %s, 100 entries %s\n' "$ratio" "$big_vs_ref" "$many_vs_ref"
printf 'peak memory against the reference: %s KiB / %s KiB = %s (target <= 1.25)\n' "$base_kib" "$ref_kib" \
  "$(ratio_of "$base_kib" "$ref_kib")"
printf 'worst case, one run each (target: about one 5 s bound, whatever K):%s\n' "$worst"
