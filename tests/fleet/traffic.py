"""The fleet's clients on the broker: the records subscriber (persistent session, counting
records by device and number), the command client (commands to random devices at a fixed
rate, answers matched and timed) and a snapshot of the retained device states.
"""

import json
import random
import re
import threading
import time

from mqtt311 import Client

RECORD_NUMBER = re.compile(rb'"credenceNo":"C(\d{10})"')


class RecordCounter:
    """Every record seen, by device and number."""

    def __init__(self, brokers, log):
        self.lock = threading.Lock()
        self.seen = {}  # device -> set of numbers
        self.received = 0
        self.unparsed = 0
        self.last_at = time.monotonic()
        self.client = Client(brokers, "fleet-records", clean=False,
                             subscriptions=["orvix/devices/+/events/record"],
                             on_message=self._on_message, log=log)

    def _on_message(self, topic, payload, _retained):
        parts = topic.split("/")
        m = RECORD_NUMBER.search(payload)
        with self.lock:
            self.last_at = time.monotonic()
            self.received += 1
            if len(parts) != 5 or m is None:
                self.unparsed += 1
                return
            self.seen.setdefault(parts[2], set()).add(int(m.group(1)))

    def distinct(self):
        with self.lock:
            return sum(len(s) for s in self.seen.values())

    def missing(self, acked):
        """Numbers acknowledged to a device (1 to acked[device]) never seen: {device: [n…]}."""
        with self.lock:
            out = {}
            for device, count in acked.items():
                have = self.seen.get(device, set())
                lost = [n for n in range(1, count + 1) if n not in have]
                if lost:
                    out[device] = lost
            return out

    def write(self, path):
        """One line per device: its identifier, then the numbers seen, ascending."""
        with self.lock, open(path, "w") as f:
            for device, numbers in sorted(self.seen.items()):
                f.write(device + " " + " ".join(map(str, sorted(numbers))) + "\n")

    def quiet_for(self):
        with self.lock:
            return time.monotonic() - self.last_at


class Commands:
    """READ_TIME (21) to a random device without a command of its own in flight, rate per
    second, from one publishing thread; answers arrive on the devices' answers topics (MQTT
    3.1.1 has no response topic), so a device has one command in flight at a time and an
    answer is matched by its device.

    As a host on a clustered broker must: a command without an answer `resend_after` seconds
    after its last send (its publish not acknowledged, or the message lost by the cluster on its
    way to the gateway) is published again, while its time-out runs on from the first send.
    READ_TIME may be done more than once; an answer after the first counts as one without a
    command."""

    def __init__(self, brokers, ids, rate, timeout, resend_after, phase_of, log):
        self.ids, self.rate, self.timeout, self.phase_of = ids, rate, timeout, phase_of
        self.resend_after = resend_after
        self.lock = threading.Lock()
        self.in_flight = {}  # device -> [sent at, phase, broker acknowledged, sends, last sent]
        # (phase, result or None, seconds or None, broker acknowledged, device, sent, sends)
        self.done = []
        self.extra_answers = 0
        self.late = []  # (device, received, result) of answers to no command in flight
        self.stop_flag = threading.Event()
        self.answers = Client(brokers, "fleet-commands-answers", clean=False,
                              subscriptions=["orvix/devices/+/answers/+"],
                              on_message=self._on_answer, log=log)
        self.publisher = Client(brokers[1:] + brokers[:1], "fleet-commands", log=log)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        ok = self.answers.start() and self.publisher.start()
        self.thread.start()
        return ok

    def stop(self):
        """Stops sending new commands, waits for those in flight (at most their time-out),
        sending them again as while running."""
        self.stop_flag.set()
        self.thread.join()
        end = time.monotonic() + self.timeout + 1
        while time.monotonic() < end:
            self._expire()
            self._resend_due()
            with self.lock:
                if not self.in_flight:
                    break
            time.sleep(0.2)
        self._expire(force=True)
        self.answers.stop()
        self.publisher.stop()

    def write(self, path, since):
        """One line per command: sent (seconds from since), phase, device, result, seconds;
        then one per answer to no command in flight: received, "extra-answer", device, result."""
        with self.lock, open(path, "w") as f:
            for phase, result, rtt, acked, device, sent, sends in sorted(self.done,
                                                                         key=lambda d: d[5]):
                f.write(f"{sent - since:.3f} {phase} {device} {result} "
                        f"{'-' if rtt is None else round(rtt, 4)} {'acked' if acked else '-'}"
                        f" sends {sends}\n")
            for device, received, result in self.late:
                f.write(f"{received - since:.3f} extra-answer {device} {result}\n")

    def _on_answer(self, topic, payload, _retained):
        parts = topic.split("/")
        now = time.monotonic()
        try:
            result = json.loads(payload).get("result")
        except (ValueError, AttributeError):
            result = "not JSON"
        with self.lock:
            entry = self.in_flight.pop(parts[2], None) if len(parts) == 5 else None
            if entry is None:
                self.extra_answers += 1
                self.late.append((parts[2] if len(parts) == 5 else topic, now, result))
                return
            sent, phase, acked, sends, _ = entry
            self.done.append((phase, result, now - sent, acked, parts[2], sent, sends))

    def _expire(self, force=False):
        now = time.monotonic()
        with self.lock:
            for device, (sent, phase, acked, sends, _) in list(self.in_flight.items()):
                if force or now - sent > self.timeout:
                    del self.in_flight[device]
                    self.done.append((phase, None, None, acked, device, sent, sends))

    def _resend_due(self):
        """Publishes again each command unanswered resend_after seconds after its last send."""
        now = time.monotonic()
        with self.lock:
            due = [d for d, entry in self.in_flight.items() if now - entry[4] > self.resend_after]
            for device in due:
                self.in_flight[device][3] += 1
                self.in_flight[device][4] = now
        for device in due:
            self._publish(device)

    def _run(self):
        period = 1.0 / self.rate
        next_at = time.monotonic()
        while not self.stop_flag.is_set():
            next_at += period
            self._expire()
            self._resend_due()
            self._send_one()
            delay = next_at - time.monotonic()
            if delay > 0:
                self.stop_flag.wait(delay)
            else:
                next_at = time.monotonic()  # behind: no burst to catch up

    def _send_one(self):
        with self.lock:
            for _ in range(20):
                device = random.choice(self.ids)
                if device not in self.in_flight:
                    break
            else:
                return
            now = time.monotonic()
            self.in_flight[device] = [now, self.phase_of(), False, 1, now]
        self._publish(device)

    def _publish(self, device):
        acked = self.publisher.publish(f"orvix/devices/{device}/commands/21", "{}", qos=1,
                                       timeout=3)
        with self.lock:
            if acked and device in self.in_flight:
                self.in_flight[device][2] = True
            elif acked:  # answered before its PUBACK was read: mark the finished entry
                for k in range(len(self.done) - 1, -1, -1):
                    if self.done[k][4] == device:
                        self.done[k] = self.done[k][:3] + (True,) + self.done[k][4:]
                        break


class Presence:
    """The device states as they are published: which gateways claim each device now."""

    def __init__(self, brokers, log):
        self.lock = threading.Lock()
        self.claims = {}  # device -> set of gateways whose latest state says on line
        self.client = Client(brokers, f"fleet-presence-live-{random.randrange(1 << 30)}",
                             subscriptions=["orvix/gateways/+/devices/+"],
                             on_message=self._on_message, log=log)

    def _on_message(self, topic, payload, _retained):
        parts = topic.split("/")
        if len(parts) != 5:
            return
        try:
            online = bool(payload) and bool(json.loads(payload).get("online"))
        except (ValueError, AttributeError):
            online = False
        with self.lock:
            held = self.claims.setdefault(parts[4], set())
            (held.add if online else held.discard)(parts[2])

    def held_by(self, gateway):
        with self.lock:
            return {d for d, gws in self.claims.items() if gateway in gws}


def retained_states(brokers, seconds=8):
    """{(gateway, device): online} from the retained device states, read by a fresh client."""
    states = {}
    lock = threading.Lock()

    def on_message(topic, payload, retained):
        parts = topic.split("/")
        if not retained or len(parts) != 5:
            return
        try:
            online = bool(json.loads(payload).get("online"))
        except (ValueError, AttributeError):
            online = None
        with lock:
            states[(parts[2], parts[4])] = online

    client = Client(brokers, f"fleet-presence-{random.randrange(1 << 30)}",
                    subscriptions=["orvix/gateways/+/devices/+"], on_message=on_message)
    if not client.start():
        return None
    time.sleep(seconds)
    client.stop()
    with lock:
        return dict(states)
