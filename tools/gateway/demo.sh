#!/usr/bin/env bash
# The gateway demo: a mosquitto broker and orvix-gateway on free ports of 127.0.0.1, three
# simulated devices (a camera sending passage records), the record stream as a subscriber sees
# it, and a command sent with mosquitto_rr and answered by a device. Stops everything it
# started, by process id. Usage: tools/gateway/demo.sh [BUILD_DIR]   (default: build)
# Needs the Debian packages mosquitto and mosquitto-clients. Exits 0 when every step worked.
set -u

build=${1:-build}
gateway_bin=${ORVIX_GATEWAY:-$build/tools/orvix-gateway}
devsim_bin=${ORVIX_DEVSIM:-$build/tools/orvix-devsim}
mosquitto_bin=${ORVIX_MOSQUITTO:-mosquitto}
PATH=$PATH:/usr/sbin
if [ ! -x "$gateway_bin" ]; then
  echo "demo-gateway: $gateway_bin is missing (built when libmosquitto-dev is installed)" >&2
  exit 1
fi
for tool in "$mosquitto_bin" mosquitto_sub mosquitto_rr; do
  command -v "$tool" >/dev/null || { echo "demo-gateway: $tool is missing (apt-get install mosquitto mosquitto-clients)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvix-gateway-demo.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {  # a port nobody answers on, outside the ephemeral range
  local p
  for _ in $(seq 1 20); do
    p=$((20100 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}
wait_port() {  # port: until something listens, at most 5 s
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

broker_port=$(free_port) && device_port=$(free_port) || { echo "demo-gateway: no free port" >&2; exit 1; }
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker_port" > "$work/mosquitto.conf"
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$work/mosquitto.conf"
"$mosquitto_bin" -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$broker_port" || { echo "demo-gateway: the broker did not start" >&2; cat "$work/mosquitto.log" >&2; exit 1; }
echo "demo-gateway: broker on 127.0.0.1:$broker_port"

"$gateway_bin" --port "$device_port" --mqtt "127.0.0.1:$broker_port" --id demo \
  --log-dir "$work" --log-level 1 > "$work/gateway.log" 2>&1 &
pids+=($!)
wait_port "$device_port" || { echo "demo-gateway: the gateway did not start" >&2; cat "$work/gateway.log" >&2; exit 1; }
echo "demo-gateway: orvix-gateway 'demo' takes devices on 127.0.0.1:$device_port"

# The record stream, as any subscriber of the site would read it: the first three records.
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -q 1 -v -C 3 -W 20 \
  -t 'orvix/devices/+/events/record' > "$work/records.out" 2>&1 &
sub_pid=$!
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -v -C 3 -W 20 -t 'orvix/gateways/demo/devices/+' \
  > "$work/held.out" 2>&1 &
held_pid=$!
sleep 0.3

"$devsim_bin" --host 127.0.0.1 --port "$device_port" --count 3 --id-prefix CAM \
  --name "plate camera" --type 2 --heartbeat-ms 1000 --record-every-ms 700 --duration-s 60 \
  > "$work/devsim.out" 2>&1 &
pids+=($!)
echo "demo-gateway: three simulated cameras connect; the gateway announces them:"
wait "$held_pid"
sed 's/^/  /' "$work/held.out"

status=0
echo "demo-gateway: mosquitto_rr reads the clock of CAM00000000000000001 (command COM_READ_TIME_YX):"
answer=$(mosquitto_rr -V 5 -h 127.0.0.1 -p "$broker_port" -W 10 -m '{}' -e demo/replies \
  -t orvix/devices/CAM00000000000000001/commands/COM_READ_TIME_YX 2>&1)
echo "  $answer"
case "$answer" in *'"result":0'*) ;; *) echo "demo-gateway: the command was not answered 0" >&2; status=1 ;; esac

wait "$sub_pid"
echo "demo-gateway: passage records on the broker (each answered to its camera only after the broker's PUBACK):"
cut -c1-160 "$work/records.out" | sed 's/^/  /'
[ "$(grep -c '/events/record ' "$work/records.out")" -eq 3 ] || { echo "demo-gateway: fewer than three records arrived" >&2; status=1; }

gateway_pid=${pids[1]}
kill -TERM "$gateway_pid"
wait "$gateway_pid"
gateway_status=$?
[ "$gateway_status" -eq 0 ] || { echo "demo-gateway: the gateway exited with $gateway_status" >&2; status=1; }
if [ "$status" -eq 0 ]; then
  echo "demo-gateway: done"
else
  echo "demo-gateway: FAILED; gateway log:" >&2
  cat "$work/gateway.log" >&2
fi
exit "$status"
