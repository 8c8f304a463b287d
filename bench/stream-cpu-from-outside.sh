#!/bin/bash
# The stream's CPU per 50 ms audio frame as seen from outside the process:
# runs the paced-frames benchmark (a take's pace, the local stand-in server
# answering with a partial every 10 frames) and reads the process's utime and
# stime from /proc over a window of it, for the whole process and for its
# threads other than the one that paces the frames (the part a real take's
# microphone thread would not pay anyway). utime and stime count in clock
# ticks (10 ms), too coarse for a few ms over the window, so the figure is
# each thread's time on a CPU in nanoseconds from /proc/.../schedstat, the
# same account that utime and stime sample.
# Usage: bench/stream-cpu-from-outside.sh [benchmark program] [window seconds]
set -euo pipefail
bench=${1:-build/bench/bench_stream_bench}
window=${2:-25}
[[ -x $bench ]] || { echo "no $bench: build bench_stream_bench first" >&2; exit 1; }

# Three repetitions of 200 frames at 50 ms: 30 s of streaming.
"$bench" --benchmark_filter='BM_PacedAudioFrames/50000' --benchmark_repetitions=3 >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

on_cpu() {  # nanoseconds on a CPU of the given threads
  local total=0 ns _
  for task in "$@"; do
    read -r ns _ <"$task/schedstat" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo "$total"
}
all_threads() { on_cpu /proc/"$pid"/task/*; }
pacer() { on_cpu "/proc/$pid/task/$pid"; }

sleep 3  # start-up and the first connection
process_before=$(all_threads)
pacer_before=$(pacer)
sleep "$window"
process_after=$(all_threads)
pacer_after=$(pacer)
wait "$pid"
trap - EXIT

frames=$((window * 20))
awk -v p="$((process_after - process_before))" -v q="$((pacer_after - pacer_before))" -v n="$frames" \
  'BEGIN {
     printf "process: %.1f us per frame\n", p / n / 1e3
     printf "without the pacing thread: %.1f us per frame\n", (p - q) / n / 1e3
   }'
