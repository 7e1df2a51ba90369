"""accept(): what it is asked, and every way it refuses a device (fail closed)."""
import logging
import re
import threading
import time

from conftest import events_within, wait_online, wait_until

# Identifier prefix -> what accept() does with devices of that prefix.
VERDICTS = {
    "YES": lambda: True,
    "NO": lambda: False,
    "BOOM": lambda: 1 / 0,
    "TRUTHY": lambda: 1,          # true, but not True
    "SLOW": lambda: time.sleep(1.5) or True,  # past the accept time-out
}


def test_accept_admits_only_true_and_fails_closed(host_factory, devsim, caplog):
    asked = {}
    threads = set()

    def accept(device_id, registration):
        asked[device_id] = registration
        threads.add(threading.current_thread().name)
        prefix = next(p for p in VERDICTS if device_id.startswith(p))
        return VERDICTS[prefix]()

    caplog.set_level(logging.INFO, logger="orvix")
    host = host_factory(accept=accept, accept_timeout=0.5)
    sims = {p: devsim(host.port, p, 1, "--heartbeat-ms", "100", "--verbose") for p in VERDICTS}
    assert wait_online(host, sims["YES"].ids)
    refused = [d for p, s in sims.items() if p != "YES" for d in s.ids]
    assert wait_until(lambda: set(asked) >= set(refused), timeout=10), asked.keys()
    time.sleep(0.5)  # time for a wrongly admitted device to show up
    assert sorted(host.devices()) == sims["YES"].ids
    assert not any(host.online(d) for d in refused)
    assert host.totals().registrationsRefused >= len(refused)
    assert all(name.startswith("orvix-accept-") for name in threads), threads

    registration = asked[sims["YES"].ids[0]]
    assert registration["command"] == "COM_DEV_REGISTER_YX"
    assert registration["data"][0]["deviceID"] == sims["YES"].ids[0]

    def messages():
        return [r.getMessage() for r in caplog.records if r.name == "orvix"]

    # Lines from library threads reach the logger through the package's relay thread.
    assert wait_until(lambda: any("no verdict" in m and "SLOW" in m for m in messages()), 5)
    assert any("raised" in m and "BOOM" in m for m in messages()), messages()
    assert any("returned 1, not True" in m for m in messages()), messages()
    assert any(r.exc_info and r.exc_info[0] is ZeroDivisionError for r in caplog.records)
    assert {r.threadName for r in caplog.records if r.name == "orvix"} <= (
        threads | {"orvix-log"})

    # A refused device's heartbeats never reach the program.
    heard = {e.device_id for e in events_within(host, 0.5) if e.kind == "heartbeat"}
    assert heard == set(sims["YES"].ids)

    # Each refused device was told so: its registration answer carries a non-zero "result".
    for prefix, sim in sims.items():
        sim.stop()
        told = re.search(r'received cmd=3 [^{]*\{[^}]*"result":(\d+)',
                         sim.log_path.read_text(errors="replace"))
        assert told, prefix
        assert (told.group(1) == "0") == (prefix == "YES"), (prefix, told.group(0))


def _ask_all(threads, ids):
    """Asks about every id at once, each from a thread of its own, as the library's threads
    do; the verdicts by id."""
    verdicts = {}

    def ask(device_id):
        verdicts[device_id] = threads.ask(device_id, {"command": "COM_DEV_REGISTER_YX"})

    askers = [threading.Thread(target=ask, args=(d,)) for d in ids]
    for t in askers:
        t.start()
    for t in askers:
        t.join(10)
    return verdicts


def test_questions_nobody_awaits_any_more_are_dropped_unjudged():
    from orvix._accept import AcceptThreads
    judged = []

    def accept(device_id, registration):
        judged.append(device_id)
        if device_id.startswith("SLOW"):
            time.sleep(0.4)
        return True

    threads = AcceptThreads(accept, timeout=0.15, count=2)
    try:
        slow = ["SLOW%d" % i for i in range(10)]
        assert _ask_all(threads, slow) == {d: False for d in slow}
        time.sleep(0.5)  # the two judged first are done by now; the rest timed out unjudged
        assert len(judged) == 2, judged
        assert _ask_all(threads, ["FAST"]) == {"FAST": True}
    finally:
        threads.stop()


def test_system_exit_or_interrupt_in_accept_refuses_and_keeps_the_threads():
    from orvix._accept import AcceptThreads

    def accept(device_id, registration):
        if device_id.startswith("EXIT"):
            raise SystemExit(3)
        if device_id.startswith("INT"):
            raise KeyboardInterrupt
        return True

    threads = AcceptThreads(accept, timeout=1.0, count=2)
    try:
        for device_id in ("EXIT1", "INT1", "EXIT2", "INT2", "EXIT3"):
            assert _ask_all(threads, [device_id]) == {device_id: False}
        assert _ask_all(threads, ["OK1", "OK2"]) == {"OK1": True, "OK2": True}
    finally:
        threads.stop()
