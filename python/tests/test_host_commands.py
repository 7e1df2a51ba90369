"""Commands to simulated devices: every way to name one, every kind of request, and the result
codes that come back instead of exceptions (refused, no device, time-out, connection lost)."""
import json
import threading
import time

import pytest

import orvix
from orvix import records

from conftest import wait_online

READ_TIME_NAMES = [21, orvix.Command.READ_TIME, "READ_TIME", "COM_READ_TIME_YX"]


@pytest.fixture
def lane(host_factory, devsim):
    host = host_factory(timeout_ms=3000)
    sim = devsim(host.port, "LANE", 1, "--heartbeat-ms", "500")
    assert wait_online(host, sim.ids)
    return host, sim.ids[0]


def test_command_by_code_name_and_enum(lane):
    host, device = lane
    for code in READ_TIME_NAMES:
        answer = host.command(device, code)
        assert answer.result == orvix.Result.OK and answer.ok, (code, answer)
        assert answer.text == orvix.strerror(0)
        assert answer.data["command"] == "COM_READ_TIME_YX"
        assert answer.record(records.ReadTimeResponse).time == \
            answer.data["data"][0]["time"].encode()


def test_requests_as_dict_record_bytes_and_str(lane):
    host, device = lane
    led = records.TextRequest(content="Welcome")  # command filled in from the code
    gate = records.GateControlRequest(command=b"COM_GATE_CONTROL_YX", operateType=1)
    requests = [
        (orvix.Command.LED_DISPLAY, led),
        (orvix.Command.LED_DISPLAY, {"data": [{"text": "Welcome"}]}),
        (orvix.Command.GATE_CONTROL, gate),
        (orvix.Command.GATE_CONTROL, b'{"command":"COM_GATE_CONTROL_YX","data":[{}]}'),
        (orvix.Command.READ_TIME, '{"command":"COM_READ_TIME_YX"}'),
    ]
    for code, request in requests:
        answer = host.command(device, code, request)
        assert answer.result == orvix.Result.OK, (code, request, answer)
        assert answer.data["command"] == orvix.catalogue_name(code)


@pytest.mark.parametrize("code, payload, error", [
    ("NO_SUCH_COMMAND", None, ValueError),
    (70000, None, ValueError),
    (True, None, TypeError),
    (3.5, None, TypeError),
    (orvix.Command.READ_TIME, records.TextRequest(), TypeError),  # no TextRequest command
    (orvix.Command.LED_DISPLAY, 42, TypeError),
])
def test_misuse_raises(lane, code, payload, error):
    host, device = lane
    with pytest.raises(error):
        host.command(device, code, payload)


@pytest.mark.parametrize("device, error", [(1234, TypeError), ("A\0B", ValueError)])
def test_bad_identifier_raises(lane, device, error):
    host, _ = lane
    with pytest.raises(error):
        host.command(device, orvix.Command.READ_TIME)


def test_result_codes_come_back_in_the_answer(lane):
    host, device = lane
    answer = host.command("NOSUCHDEVICE", orvix.Command.READ_TIME)
    assert (answer.result, answer.text, answer.data) == (
        orvix.Result.NO_DEVICE, orvix.strerror(1), None)
    too_big = b"{" + b" " * orvix.records.ORVIX_MAX_PAYLOAD + b"}"
    assert host.command(device, orvix.Command.LED_DISPLAY, too_big).result == \
        orvix.Result.BAD_REQUEST


def test_refused_command_keeps_the_devices_answer(host_factory, devsim):
    host = host_factory(timeout_ms=3000)
    sim = devsim(host.port, "FAIL", 1, "--answer-result", "5")
    assert wait_online(host, sim.ids)
    answer = host.command(sim.ids[0], "READ_TIME")
    assert answer.result == orvix.Result.FAILED and not answer.ok
    assert answer.data["result"] == 5 and json.loads(answer.raw)["result"] == 5


def test_time_out(host_factory, devsim):
    host = host_factory(timeout_ms=600)
    slow = devsim(host.port, "SLOW", 1, "--answer-delay-ms", "3000")
    assert wait_online(host, slow.ids)
    answer = host.command(slow.ids[0], "READ_TIME")
    assert (answer.result, answer.data) == (orvix.Result.TIMEOUT, None)


def test_connection_lost_while_waiting(host_factory, devsim):
    host = host_factory(timeout_ms=20000)  # long, so that only the loss can end the command
    sim = devsim(host.port, "LOST", 1, "--answer-delay-ms", "30000")
    assert wait_online(host, sim.ids)
    answers = []
    worker = threading.Thread(target=lambda: answers.append(host.command(sim.ids[0], 21)))
    worker.start()
    time.sleep(0.5)
    sim.stop()
    worker.join(15)
    assert answers and answers[0].result == orvix.Result.CONN_LOST, answers


NAME = object()  # stands for the code's catalogue name


@pytest.mark.parametrize("code, payload, sent", [
    (21, None, {"command": NAME}),
    (74, {"data": [{"text": "hi"}]}, {"command": NAME, "data": [{"text": "hi"}]}),
    (74, {"command": "MINE"}, {"command": "MINE"}),  # the program's own is kept
    (74, records.TextRequest(content=b"hi"), {"command": NAME, "data": [{"text": "hi"}]}),
    (22, records.TextRequest(content=b"2026-12-24 08:00:00"),
     {"command": NAME, "data": [{"time": "2026-12-24 08:00:00"}]}),
])
def test_request_texts(code, payload, sent):
    if sent["command"] is NAME:
        sent = dict(sent, command=orvix.catalogue_name(code))
    assert json.loads(orvix.commands.request_text(code, payload, "utf-8")) == sent


def test_request_bytes_and_texts_travel_as_given():
    assert orvix.commands.request_text(74, b"\xff raw", "utf-8") == b"\xff raw"
    assert orvix.commands.request_text(74, "\u8f66", "gbk") == "\u8f66".encode("gbk")
    gbk = orvix.commands.request_text(74, {"data": [{"text": "\u8f66"}]}, "gbk")
    assert "\u8f66".encode("gbk") in gbk
