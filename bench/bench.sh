#!/usr/bin/env bash
# Measures what one hook-mode run of vantu-hook-handler costs against the
# floor: a minimal static C program (reference_hook.c) that does what every
# run must do, each step the least way the job allows, and prints, per case,
# whether the handler is within its target of it. The cases and the step of
# the floor each one measures against:
# - 1 KiB event to 1 socket and to 100 sockets: the logging floor (read the
#   event, append the debug-log record, send, print the same lines);
# - 1 MiB and 16 MiB events: the huge-page floor, the event in one mapping
#   laid out as the handler lays out its input (its byte at 256 KiB on a
#   2 MiB boundary, huge pages asked for past it), never moved, and read
#   once through;
# - a 10,000-entry registry of which 9,990 are gone: the registry floor,
#   which connects on the socket a failed connect left, writes the failed
#   targets' lines in batches and prunes by one temporary file and rename.
# Targets, as the median of the per-pair ratios: 1 KiB and 100 sockets
# within 1.05 in wall time, 1 MiB and 16 MiB within 1.10 in wall time, the
# 10,000 entries within 1.25 in wall time, processor time and peak memory.
# Prints its tables on its last lines.
#
#   bash bench/bench.sh [PAIRS [HANDLER]]   (pairs per figure; default 300)
#
# HANDLER, when given, is a vantu-hook-handler binary measured in place of
# this tree's build (another release, for comparison).
#
# How it keeps the figures honest:
# - everything runs in a private mount namespace with a scratch /tmp, so the
#   debug log both programs append to is never the machine's real one, and
#   it is removed before every run of either program;
# - the event reaches standard input through a pipe fed by a writer, as the
#   agent CLI gives it;
# - the driver, its children and the listeners are pinned to one core;
# - the two programs run alternately, pair by pair, and each ratio is the
#   median of the per-pair ratios, so drift in the machine's load hits both;
#   beside wall time it shows the processor time each program used itself,
#   which a busy machine does not inflate;
# - the 100-socket case has 100 distinct listening sockets, and the
#   10,000-entry registry (10 listening, 9,990 gone) is put back before
#   every run.
# Peaks are the most resident memory of any run; page faults (minor) the
# median per run. Instructions per run come from callgrind, system calls
# from strace, one run each; both are exact where wall time is noisy.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-300}
handler=${2:-}

if [ -z "${VANTU_BENCH_PRIVATE_TMP:-}" ]; then
  bash scripts/ensure-tools.sh >&2
  if [ -z "$handler" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target vantu-hook-handler >/dev/null
    handler=$PWD/build/default/bin/vantu-hook-handler
  fi
  handler=$(realpath "$handler")
  scratch=$(mktemp -d /var/tmp/vantu-bench.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  if [ "$(id -u)" -eq 0 ]; then namespace=(unshare -m --propagation private); else namespace=(unshare -Urm --propagation private); fi
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "bench: cannot make a private /tmp (${namespace[*]} failed); refusing to append to the real debug log" >&2
    exit 1
  fi
  VANTU_BENCH_PRIVATE_TMP=1 "${namespace[@]}" bash -c 'mount --bind "$0" /tmp && exec bash "$@"' \
    "$scratch" "$PWD/bench/bench.sh" "$pairs" "$handler"
  exit
fi

# From here on /tmp is the scratch directory of this run alone.
work=$(mktemp -d /tmp/bench.XXXXXX)
listener_pids=()
cleanup() {
  for pid in "${listener_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cpu=$(($(nproc) - 1))
pin=(taskset -c "$cpu")
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

h=$work/vantu-hook-handler
r=$work/reference-hook
cp "$handler" "$h"
cc -O2 -static -o "$r" bench/reference_hook.c
cc -O2 -static -o "$work/bench-driver" bench/bench_driver.c
cc -O2 -o "$work/sink" bench/sink.c
cc -O2 -o "$work/stall" bench/stall.c

uid=$(id -u)
# Runtime directories, one per case: one socket, 100 distinct sockets, and
# 10 listening among 9,990 gone.
one=$work/one hundred=$work/hundred large=$work/large
mkdir -p -m 700 "$one/vantu-$uid" "$hundred/vantu-$uid" "$large/vantu-$uid"
listening=("$one/vantu-$uid/app.sock")
for i in $(seq 100); do listening+=("$hundred/vantu-$uid/app-$i.sock"); done
for i in $(seq 10); do listening+=("$large/vantu-$uid/app-$i.sock"); done
echo "${listening[0]}" > "$work/registry-one"
printf '%s\n' "${listening[@]:1:100}" > "$work/registry-hundred"
for i in $(seq 9990); do
  echo "$large/vantu-$uid/gone-$i.sock"
  if ((i % 999 == 0)); then echo "$large/vantu-$uid/app-$((i / 999)).sock"; fi
done > "$work/registry-large"
[ "$(wc -l < "$work/registry-large")" -eq 10000 ]

# Realistic events of exactly 1 KiB, 1 MiB and 16 MiB.
make_event() {
  local size=$1 prefix='{"session_id":"9b2f1c7e-4a51-4d2e-9a0b-3f6c2d8e1a47","cwd":"/home/ana/proj","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"' suffix='"}}'
  printf '%s' "$prefix"
  head -c $((size - ${#prefix} - ${#suffix})) /dev/zero | tr '\0' x
  printf '%s' "$suffix"
}
make_event 1024 > "$work/event-1k.json"
make_event 1048576 > "$work/event-1m.json"
make_event 16777216 > "$work/event-16m.json"

"${pin[@]}" "$work/sink" "${listening[@]}" &
listener_pids+=($!)
for _ in $(seq 200); do [ -S "${listening[-1]}" ] && break; sleep 0.05; done

# case name: runtime base, event, registry template
declare -A base=([1k]=$one [1m]=$one [16m]=$one [100]=$hundred [10k]=$large)
declare -A event=([1k]=event-1k.json [1m]=event-1m.json [16m]=event-16m.json [100]=event-1k.json [10k]=event-1k.json)
declare -A registry=([1k]=registry-one [1m]=registry-one [16m]=registry-one [100]=registry-hundred [10k]=registry-large)
cases=(1k 1m 16m 100 10k)

# Handler against reference, pair by pair: "handler_us reference_us ratio
# handler_kib reference_kib handler_cpu_us reference_cpu_us cpu_ratio
# handler_faults reference_faults"; each ratio is the median of the pairs'
# ratios.
declare -A figures
for c in "${cases[@]}"; do
  n=$pairs
  [ "$c" = 10k ] && n=$(((pairs + 9) / 10))
  figures[$c]=$("${pin[@]}" "$work/bench-driver" "$n" \
    "${base[$c]}" "$work/${event[$c]}" "$h" "$work/${registry[$c]}" \
    "${base[$c]}" "$work/${event[$c]}" "$r" "$work/${registry[$c]}")
done

# One run of PROGRAM on case C as the driver makes it, under a tool.
prepare() {
  rm -f /tmp/vantu-hook-debug.log
  cp "$work/${registry[$1]}" "${base[$1]}/vantu-$uid/active-hook-sockets"
}
instructions() {
  local c=$1 program=$2
  prepare "$c"
  cat "$work/${event[$c]}" | TMPDIR=${base[$c]} "${pin[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    --log-file="$work/callgrind.log" "$program" >/dev/null 2>&1
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/callgrind.log"
}
system_calls() {
  local c=$1 program=$2
  prepare "$c"
  cat "$work/${event[$c]}" | TMPDIR=${base[$c]} strace -f -qq -o "$work/trace" "$program" >/dev/null 2>&1
  grep -vc '^[0-9]* *+++' "$work/trace"
}
# What one run leaves: its lines on standard error and the registry.
outcome() {
  local c=$1 program=$2
  prepare "$c"
  TMPDIR=${base[$c]} "$program" < "$work/${event[$c]}" 2>&1 >/dev/null
  cat "${base[$c]}/vantu-$uid/active-hook-sockets" 2>/dev/null || echo '(no registry)'
}
# The floor must do the handler's job: the same lines, the same registry.
declare -A same
for c in "${cases[@]}"; do
  same[$c]=yes
  outcome "$c" "$h" > "$work/outcome-handler"
  outcome "$c" "$r" > "$work/outcome-floor"
  if ! cmp -s "$work/outcome-handler" "$work/outcome-floor"; then
    same[$c]=no
    echo "bench: the floor's lines or registry differ from the handler's on ${event[$c]} with ${registry[$c]}" >&2
  fi
done
declare -A counts
have_valgrind=$(command -v valgrind >/dev/null && echo yes || echo no)
have_strace=$(command -v strace >/dev/null && echo yes || echo no)
for c in "${cases[@]}"; do
  for side in h r; do
    program=$h
    [ $side = r ] && program=$r
    counts[$c-$side-ins]=-
    counts[$c-$side-sys]=-
    [ "$have_valgrind" = yes ] && counts[$c-$side-ins]=$(instructions "$c" "$program")
    [ "$have_strace" = yes ] && counts[$c-$side-sys]=$(system_calls "$c" "$program")
  done
done

# The worst case: K listeners that each stall the run until its bound gives
# up on them. One run each, in seconds.
stalled_run() {
  local kind=$1 k=$2 event=$3 dir=$work/stall-$1-$2 stall_pid sockets=() args=("${@:4}")
  mkdir -p -m 700 "$dir/vantu-$uid"
  for i in $(seq "$k"); do sockets+=("$dir/vantu-$uid/stall-$i.sock"); done
  printf '%s\n' "${sockets[@]}" > "$dir/vantu-$uid/active-hook-sockets"
  "$work/stall" "$kind" "${sockets[@]}" &
  stall_pid=$!
  for _ in $(seq 200); do [ -S "${sockets[-1]}" ] && break; sleep 0.05; done
  sleep 0.5  # the queues are filled right after the last socket appears
  local start end
  start=$(date +%s%N)
  env TMPDIR="$dir" VANTU_DATA_DIR="$work/data" "$h" "${args[@]}" < "$event" >/dev/null 2>&1
  end=$(date +%s%N)
  kill "$stall_pid"; wait "$stall_pid" 2>/dev/null || true
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }'
}
mkdir -p "$work/data"
printf '{"originalStatusLine":"echo status"}' > "$work/data/settings.json"
printf '{"session_id":"s","model":{"id":"m"},"context_window":{"context_window_size":200000}}' > "$work/statusline.json"
worst=""
for k in 1 64 65 200; do
  full=$(stalled_run full "$k" "$work/event-1k.json")
  unread=$(stalled_run unread "$k" "$work/event-1m.json")
  worst+=$(printf '\n  %3d stalled listeners: full queues (1 KiB event) %5s s, never reading (1 MiB event) %5s s' "$k" "$full" "$unread")
done
worst+=$(printf '\n  status line with 1 full-queue listener: %s s' "$(stalled_run full 1 "$work/statusline.json" statusline)")

field() { echo "${figures[$1]}" | cut -d' ' -f"$2"; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }
within() { awk -v r="$1" -v t="$2" 'BEGIN { exit !(r != "-" && r <= t) }'; }
printf '\n%s pairs per figure (%s for the 10,000-entry registry), pinned to CPU %s; load average at start %s, at end %s\n' \
  "$pairs" "$(((pairs + 9) / 10))" "$cpu" "$load_at_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
# A large event's pages come as huge pages only where the kernel gives them.
huge_pages=$(sed -n 's/.*\[\(.*\)\].*/\1/p' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)
printf 'transparent huge pages: %s\n' "${huge_pages:-not available}"
declare -A label=([1k]='1 KiB event, 1 socket' [1m]='1 MiB event, 1 socket' [16m]='16 MiB event, 1 socket'
  [100]='1 KiB event, 100 sockets' [10k]='10,000 entries, 9,990 gone')
declare -A floor_name=([1k]=logging [1m]=huge-page [16m]=huge-page [100]=logging [10k]=registry)
declare -A target=([1k]=1.05 [1m]=1.10 [16m]=1.10 [100]=1.05 [10k]=1.25)
row='%-28s %10s %10s %7s %10s %10s %7s %9s %9s %7s %7s %7s\n'
printf "$row" case 'handler us' 'floor us' ratio 'cpu us' 'floor cpu' ratio 'peak KiB' 'floor KiB' ratio faults floor
for c in "${cases[@]}"; do
  printf "$row" "${label[$c]}" "$(field "$c" 1)" "$(field "$c" 2)" "$(field "$c" 3)" "$(field "$c" 6)" "$(field "$c" 7)" \
    "$(field "$c" 8)" "$(field "$c" 4)" "$(field "$c" 5)" "$(ratio_of "$(field "$c" 4)" "$(field "$c" 5)")" \
    "$(field "$c" 9)" "$(field "$c" 10)"
done

printf '\n%-28s %-10s %-48s %s\n' 'target' floor 'median ratio at most' 'met?'
for c in "${cases[@]}"; do
  checked="wall $(field "$c" 3)"
  met=yes
  within "$(field "$c" 3)" "${target[$c]}" || met=no
  if [ "$c" = 10k ]; then
    peak_ratio=$(ratio_of "$(field "$c" 4)" "$(field "$c" 5)")
    checked+=", cpu $(field "$c" 8), peak $peak_ratio"
    within "$(field "$c" 8)" "${target[$c]}" || met=no
    within "$peak_ratio" "${target[$c]}" || met=no
  fi
  [ "${same[$c]}" = yes ] || met="no (the floor's output differs)"
  printf '%-28s %-10s %-48s %s\n' "${label[$c]}" "${floor_name[$c]}" "${target[$c]}: $checked" "$met"
done

printf '\n%-28s %14s %14s %8s %10s %10s %8s\n' 'one run of' 'instructions' 'floor' ratio 'syscalls' floor ratio
for c in "${cases[@]}"; do
  printf '%-28s %14s %14s %8s %10s %10s %8s\n' "${label[$c]}" "${counts[$c-h-ins]}" "${counts[$c-r-ins]}" \
    "$(ratio_of "${counts[$c-h-ins]}" "${counts[$c-r-ins]}")" "${counts[$c-h-sys]}" "${counts[$c-r-sys]}" \
    "$(ratio_of "${counts[$c-h-sys]}" "${counts[$c-r-sys]}")"
done
printf '\nworst case, one run each (target: one 5 s bound, whatever the number):%s\n' "$worst"
