# Sourced by the measuring scripts: a program's processes and their threads'
# time on a CPU, as /proc/<pid>/task/<tid>/schedstat accounts it in
# nanoseconds (utime and stime count in 10 ms ticks, too coarse here).

tree() {  # a process and every process below it
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}

threads_ns() {  # "tid nanoseconds process/thread" for every thread of the given processes, sorted
  local p task ns _
  for p in "$@"; do
    for task in /proc/"$p"/task/*; do
      read -r ns _ <"$task/schedstat" 2>/dev/null || continue
      echo "$(basename "$task") $ns $(tr ' ' _ <"/proc/$p/comm")/$(tr ' ' _ <"$task/comm")"
    done
  done | sort
}

on_cpu_ns() {  # nanoseconds on a CPU of every thread of a process and the processes below it
  threads_ns $(tree "$1") | awk '{ total += $2 } END { printf "%d\n", total }'
}
