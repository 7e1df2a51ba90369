# Shared helpers of the tool tests (sourced). Everything runs on 127.0.0.1; every wait is
# bounded; only processes started here are stopped, by their id.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvix-tooltest.XXXXXX")
PIDS=()
FAILURES=0

cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  FAILURES=$((FAILURES + 1))
}

# expect FILE REGEX [DESCRIPTION]: the file has a line matching the extended regex.
expect() {
  grep -Eq -- "$2" "$1" || fail "${3:-no line matching /$2/ in $(basename "$1")}"
}

# expect_count FILE REGEX N: exactly N lines match.
expect_count() {
  local n
  n=$(grep -Ec -- "$2" "$1")
  [ "$n" -eq "$3" ] || fail "$3 lines matching /$2/ expected in $(basename "$1"), found $n"
}

# reject FILE REGEX: no line matches.
reject() {
  if grep -Eq -- "$2" "$1"; then fail "unexpected line /$2/ in $(basename "$1")"; fi
}

# start_host OUTFILE INPUTFILE ARGS...: starts orvix-host on a free port with INPUTFILE piped
# into its standard input; sets PORT and HOST_PID once it listens. Returns 1 if it never did.
start_host() {
  local out=$1 input=$2
  shift 2
  local attempt candidate
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20100 + RANDOM % 12000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then continue; fi
    cat "$input" | "$HOST_BIN" --port "$candidate" --log-dir "$WORK/log" "$@" > "$out" 2>&1 &
    HOST_PID=$!
    local i
    for i in $(seq 1 200); do
      grep -q "listening on TCP port" "$out" && break
      kill -0 "$HOST_PID" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q "listening on TCP port" "$out"; then
      PORT=$candidate
      PIDS+=("$HOST_PID")
      return 0
    fi
    wait "$HOST_PID" 2>/dev/null
  done
  return 1
}

# device_id PREFIX: the identifier orvix-devsim gives its first device (the prefix, then 1
# zero-padded to 20 characters).
device_id() {
  printf '%s%0*d' "$1" $((20 - ${#1})) 1
}

# start_devsim OUTFILE PREFIX ARGS...: one simulated device against PORT; sets SIM_PID.
start_devsim() {
  local out=$1 prefix=$2
  shift 2
  "$DEVSIM_BIN" --host 127.0.0.1 --port "$PORT" --count 1 --id-prefix "$prefix" \
    --duration-s 60 "$@" > "$out" 2>&1 &
  SIM_PID=$!
  PIDS+=("$SIM_PID")
}

# wait_exit PID SECONDS: waits for a process started here and sets EXIT_STATUS to its exit
# status (124 when it had to be stopped).
wait_exit() {
  local pid=$1 i
  for i in $(seq 1 $(($2 * 20))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    EXIT_STATUS=124
    return
  fi
  wait "$pid" 2>/dev/null
  EXIT_STATUS=$?
}

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    for f in "$WORK"/*.out; do
      echo "---- $(basename "$f")"
      cat "$f"
    done
    echo "$FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
