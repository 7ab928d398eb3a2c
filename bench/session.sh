# Sourced by the benchmark scripts: start_session BINARY PORT starts a
# session on 127.0.0.1:PORT whose child is `sleep 3600`, with its standard
# error in $log, and returns once /ping answers; $pid is the session. The
# caller ends it (stop_session). With BENCH_SERVER_CPUS set (a taskset CPU
# list), the session runs on those CPUs only.

start_session() {
  log=$(mktemp)
  if [ -n "${BENCH_SERVER_CPUS:-}" ]; then
    taskset -c "$BENCH_SERVER_CPUS" "$1" -a "127.0.0.1:$2" sleep 3600 >/dev/null 2>"$log" &
  else
    "$1" -a "127.0.0.1:$2" sleep 3600 >/dev/null 2>"$log" &
  fi
  pid=$!
  local tries=0
  until curl -fsS -o /dev/null "http://127.0.0.1:$2/ping" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "session did not come up:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.05
  done
}

stop_session() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
