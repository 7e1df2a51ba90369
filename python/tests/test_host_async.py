"""Asynchronous commands: many in flight, result codes without an answer, and commands that a
stopping host ends."""
import asyncio
import collections

import orvix

from conftest import wait_online

IN_FLIGHT = 100


def test_hundred_commands_in_flight(host_factory, devsim):
    host = host_factory(timeout_ms=5000)
    sim = devsim(host.port, "ASYNC", 4, "--answer-delay-ms", "200")
    assert wait_online(host, sim.ids)

    async def run():
        calls = [host.command_async(sim.ids[i % len(sim.ids)],
                                    [21, "READ_TIME", orvix.Command.READ_TIME][i % 3])
                 for i in range(IN_FLIGHT)]
        return await asyncio.wait_for(asyncio.gather(*calls), timeout=30)

    answers = asyncio.run(run())
    assert collections.Counter(a.result for a in answers) == {orvix.Result.OK: IN_FLIGHT}
    assert all(a.data["command"] == "COM_READ_TIME_YX" for a in answers)
    assert orvix._async.pending_count() == 0


def test_async_result_codes(host_factory, devsim):
    host = host_factory(timeout_ms=500)
    sim = devsim(host.port, "SLOW", 1, "--answer-delay-ms", "5000")
    assert wait_online(host, sim.ids)

    async def run():
        return await asyncio.gather(host.command_async("NOSUCHDEVICE", 21),
                                    host.command_async(sim.ids[0], 21))

    missing, late = asyncio.run(run())
    assert (missing.result, missing.data) == (orvix.Result.NO_DEVICE, None)
    assert (late.result, late.data) == (orvix.Result.TIMEOUT, None)


def test_stopping_host_ends_pending_commands(host_factory, devsim):
    host = host_factory(timeout_ms=20000)
    sim = devsim(host.port, "HOLD", 1, "--answer-delay-ms", "30000")
    assert wait_online(host, sim.ids)

    async def run():
        pending = asyncio.ensure_future(host.command_async(sim.ids[0], 21))
        await asyncio.sleep(0.3)
        await asyncio.get_running_loop().run_in_executor(None, host.stop)
        return await asyncio.wait_for(pending, timeout=5)

    answer = asyncio.run(run())
    assert answer.result == orvix.Result.CONN_LOST
    assert orvix._async.pending_count() == 0
