"""Events from simulated devices: every kind a TCP device causes, the device list and
counters, a full queue, and the one-host-per-process rule."""
import logging
import socket
import time

import pytest

import orvix

from conftest import collect, events_within, free_port, wait_online, wait_until

REPORTS = ("--heartbeat-ms", "100", "--record-every-ms", "150", "--status-every-ms", "150",
           "--event-every-ms", "150")


def test_every_kind_of_device_event(host_factory, devsim):
    host = host_factory()
    sim = devsim(host.port, "LANE", 2, *REPORTS)
    seen = collect(host, ("heartbeat", "status", "record", "event"))
    assert set(seen) >= {"heartbeat", "status", "record", "event"}, seen.keys()
    codes = {"heartbeat": orvix.Command.HEARTBEAT, "status": orvix.Command.UPLOAD_DEV_STATUS,
             "record": orvix.Command.UPLOAD_RECORD, "event": orvix.Command.UPLOAD_EVENT,
             "online": orvix.Command.DEV_REGISTER}
    for kind, events in seen.items():
        for e in events:
            assert e.kind == kind and e.cmd == codes[kind] and e.device_id in sim.ids
            assert isinstance(e.data, dict) and e.data.get("command"), e
    record = seen["record"][0].data["data"][0]
    assert record["deviceID"] == seen["record"][0].device_id

    assert sorted(host.devices()) == sim.ids
    assert host.online(sim.ids[0]) and not host.online("NOSUCHDEVICE")
    assert wait_until(lambda: host.stats(sim.ids[0]).reports >= 3, timeout=5)
    stats = host.stats(sim.ids[0])
    assert stats.id == sim.ids[0] and stats.ip == "127.0.0.1" and stats.connectedAtMs > 0
    assert stats.framesIn > stats.heartbeats > 0
    assert host.stats("NOSUCHDEVICE") is None
    assert host.totals().registrationsAccepted >= 2

    sim.stop()
    gone = set()
    deadline = time.monotonic() + 10
    while gone != set(sim.ids) and time.monotonic() < deadline:
        e = host.next_event(timeout=0.5)
        if e is not None and e.kind == "offline":
            assert e.cmd == 0 and e.data is None
            gone.add(e.device_id)
    assert gone == set(sim.ids)
    assert host.devices() == []


def _until(host, done, timeout=10.0):
    """Reads events until done(events so far) holds or timeout passes; the events."""
    seen = []
    deadline = time.monotonic() + timeout
    while not done(seen) and time.monotonic() < deadline:
        e = host.next_event(timeout=0.2)
        if e is not None:
            seen.append(e)
    return seen


def test_online_and_offline_events_without_waiting_for_a_heartbeat(host_factory, devsim):
    host = host_factory(accept=lambda device_id, registration: not device_id.startswith("NO"))
    refused = devsim(host.port, "NO", 1, "--heartbeat-ms", "0")
    sim = devsim(host.port, "ON", 2, "--heartbeat-ms", "0")

    def kinds(kind, seen):
        return {e.device_id: e for e in seen if e.kind == kind}

    seen = _until(host, lambda s: len(kinds("online", s)) == 2)
    online = kinds("online", seen)
    assert set(online) == set(sim.ids), seen
    for device_id, e in online.items():
        assert e.cmd == orvix.Command.DEV_REGISTER
        assert e.data["data"][0]["deviceID"] == device_id
    assert wait_online(host, sim.ids, timeout=2)

    sim.stop()
    refused.stop()
    seen += _until(host, lambda s: set(sim.ids) <= set(kinds("offline", s)))
    assert set(sim.ids) <= set(kinds("offline", seen))
    assert not any(e.device_id in refused.ids for e in seen), seen


def test_events_timeout_ends_the_iteration(host_factory):
    host = host_factory()
    started = time.monotonic()
    assert list(host.events(timeout=0.3)) == []
    assert time.monotonic() - started >= 0.3


def test_full_queue_refuses_reports_and_counts_them(host_factory, devsim):
    host = host_factory(queue_size=3)
    devsim(host.port, "FULL", 1, "--heartbeat-ms", "0", "--record-every-ms", "20")
    assert wait_until(lambda: host.events_dropped >= 5, timeout=10), host.events_dropped
    arrived = events_within(host, 1.5)
    records = [e for e in arrived if e.kind == "record"]
    assert records and all(e.kind in ("record", "online") for e in arrived)
    # Refused records were answered "result" 1, so the device sent them again: every number
    # from the first on arrives, none is lost to the full queue.
    numbers = {int(e.data["data"][0]["credenceNo"][1:]) for e in records}
    assert numbers == set(range(1, max(numbers) + 1)), sorted(numbers)
    assert max(numbers) > 3 + 5  # and they kept coming once the queue had room


def test_one_host_per_process_and_start_failures(host_factory):
    host = host_factory()
    with pytest.raises(orvix.HostError, match="another orvix.Host"):
        orvix.Host(port=free_port()).start()
    host.stop()
    with pytest.raises(orvix.HostError, match="starts once"):
        host.start()
    with pytest.raises(orvix.HostError, match="not running"):
        host.devices()

    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        with pytest.raises(orvix.HostError, match="could not start"):
            orvix.Host(port=taken.getsockname()[1]).start()
    with orvix.Host(port=free_port(), log_dir=host.log_dir) as again:  # the slot is free again
        assert again.running and again.devices() == []
    assert not again.running


def test_exception_inside_with_releases_the_host(tmp_path):
    with pytest.raises(KeyError):
        with orvix.Host(port=free_port(), log_dir=str(tmp_path)) as host:
            raise KeyError("boom")
    assert not host.running
    with orvix.Host(port=free_port(), log_dir=str(tmp_path)):
        pass


@pytest.mark.parametrize("kwargs, error", [
    ({"port": -1}, ValueError), ({"log_level": 4}, ValueError), ({"accept": 5}, TypeError),
    ({"queue_size": 0}, ValueError), ({"encoding": "no-such-codec"}, LookupError),
])
def test_bad_host_arguments(kwargs, error):
    with pytest.raises(error):
        orvix.Host(**kwargs)


def test_gbk_texts_decode_with_the_hosts_encoding(host_factory, devsim):
    host = host_factory(encoding="gbk")
    name = "\u8f66\u9053\u4e00"  # three Chinese characters, sent by the device as GBK
    sim = devsim(host.port, "GBK", 1, "--heartbeat-ms", "100", "--name", name.encode("gbk"))
    assert wait_online(host, sim.ids)
    answer = host.command(sim.ids[0], orvix.Command.QUERY_DEV_INFO)
    assert answer.result == orvix.Result.OK, answer
    assert answer.data["data"][0]["name"] == name
    assert name.encode("gbk") in answer.raw


def test_library_log_records_reach_logging_in_english_with_their_fields(
        host_factory, devsim, caplog):
    caplog.set_level(logging.INFO, logger="orvix.library")
    host = host_factory(port=0, log_level=1)
    assert host.port != 0  # the port the library picked
    sim = devsim(host.port, "LOGS", 1, "--heartbeat-ms", "100")
    assert wait_online(host, sim.ids)

    def accepted():
        return [r for r in caplog.records if r.name == "orvix.library" and
                getattr(r, "event", None) == orvix.LogEvent.REGISTRATION_ACCEPTED]

    assert wait_until(lambda: accepted(), timeout=5)
    r = accepted()[0]
    assert r.levelno == logging.INFO
    assert r.device_id == sim.ids[0] and r.peer_ip == "127.0.0.1" and r.peer_port > 0
    assert r.getMessage() == "device %s (127.0.0.1:%d): registration accepted" % (
        sim.ids[0], r.peer_port)
    assert "注册成功" in r.original
    assert abs(r.library_time_ms / 1000.0 - r.created) < 5
    assert all(isinstance(x.event, orvix.LogEvent) for x in caplog.records
               if x.name == "orvix.library")
