#!/usr/bin/env bash
# The demo: orvix-host on a free port of 127.0.0.1 with three simulated devices (a lane
# controller, a camera and an LED display). They register and send heartbeats, the camera
# reports a passage, the host reads the lane controller's clock, opens its gate and puts a text
# on the display, then stops. Usage: tools/demo.sh [BUILD_DIR]   (default: build)
# Exits 0 when every step worked. Sends no broadcast.
set -u

build=${1:-build}
host_bin=${ORVIX_HOST:-$build/tools/orvix-host}
devsim_bin=${ORVIX_DEVSIM:-$build/tools/orvix-devsim}
for bin in "$host_bin" "$devsim_bin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build first (make build)" >&2
    exit 1
  fi
done

lane=LANE0000000000000001
camera=CAM00000000000000001
display=LED00000000000000001

work=$(mktemp -d "${TMPDIR:-/tmp}/orvix-demo.XXXXXX")
host_pid=""
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}" $host_pid; do
    kill -TERM "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/demo.script" <<SCRIPT
# Three devices register: a lane controller, a camera and an LED display.
wait-online $lane 10000
wait-online $camera 10000
wait-online $display 10000
list
# The camera reports a passage.
wait-event record 10000
# Read the lane controller's clock, open its gate, show a text on the display.
time $lane
gate $lane 1
led $display Welcome, car A12345
# Heartbeats keep the connections up; watch them for a second, then stop.
wait-event heartbeat 5000
sleep 1000
quit
SCRIPT

# A free port outside the ephemeral range: the host itself tells whether it could listen.
port=""
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$((20100 + RANDOM % 12000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then continue; fi
  : > "$work/host.out"
  "$host_bin" --port "$candidate" --log-dir "$work/log" --log-level 2 --timeout-ms 3000 \
    --script "$work/demo.script" --strict > "$work/host.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on TCP port" "$work/host.out" && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "listening on TCP port" "$work/host.out"; then
    port=$candidate
    break
  fi
  wait "$host_pid" 2>/dev/null
  host_pid=""
done
if [ -z "$port" ]; then
  echo "demo: the host could not start on any port tried" >&2
  cat "$work/host.out" >&2
  exit 1
fi

echo "demo: orvix-host listens on 127.0.0.1:$port; starting three simulated devices"
start_sim() {  # prefix, extra options...
  local prefix=$1
  shift
  "$devsim_bin" --host 127.0.0.1 --port "$port" --count 1 --id-prefix "$prefix" \
    --heartbeat-ms 1000 --duration-s 60 "$@" > "$work/devsim-$prefix.out" 2>&1 &
  sim_pids+=($!)
}
# Each device reports an address and a MAC address of its own (127.0.0.1, .2, .3).
start_sim LANE --name "lane controller" --type 1 --first-index 1
start_sim CAM --name "plate camera" --type 2 --record-every-ms 700 --first-index 2
start_sim LED --name "LED display" --type 3 --first-index 3

# The host's session as it happens; it ends when the script has run.
tail -n +1 -s 0.2 -f --pid="$host_pid" "$work/host.out"
wait "$host_pid"
host_status=$?
host_pid=""

status=0
if [ "$host_status" -ne 0 ]; then
  echo "demo: orvix-host exited with status $host_status" >&2
  status=1
fi
i=0
for prefix in LANE CAM LED; do
  pid=${sim_pids[$i]}
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  sim_status=$?
  echo "demo: devsim $prefix: $(grep '^final' "$work/devsim-$prefix.out" | tail -n 1)"
  if [ "$sim_status" -ne 0 ]; then
    echo "demo: orvix-devsim $prefix exited with status $sim_status" >&2
    status=1
  fi
  i=$((i + 1))
done
sim_pids=()
if [ "$status" -eq 0 ]; then
  echo "demo: done"
else
  echo "demo: FAILED" >&2
fi
exit "$status"
