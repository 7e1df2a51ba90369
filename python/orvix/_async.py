"""Asynchronous commands: one ctypes callback for all of them, and the futures it resolves.

Each command is listed under a token that travels as the callback's user pointer. The library
calls the callback exactly once per command that it took, on one of its threads; the callback
only copies the answer and hands it to the future's event loop (call_soon_threadsafe).
"""
import ctypes
import itertools
import logging

from . import _log_relay
from ._library import AnswerCallBack

_tokens = itertools.count(1)  # 0 would travel as a null pointer
_pending = {}  # token -> (loop, future, finish(result, raw) -> Answer, request text)


def _settle(future, finish, result, raw):
    if not future.done():
        future.set_result(finish(result, raw))


def _answered(user, device_id, cmd, result, answer, length):
    try:
        entry = _pending.pop(user, None)
        if entry is None:
            return
        raw = ctypes.string_at(answer, length) if answer and length > 0 else b""
        loop, future, finish, _ = entry
        loop.call_soon_threadsafe(_settle, future, finish, result, raw)
    except RuntimeError:
        pass  # the future's event loop is closed: nobody waits for the answer any more
    except BaseException:
        _log_relay.later(logging.ERROR, "answer of an asynchronous command could not be "
                         "delivered", with_exception=True)


# Module-wide, so it outlives every command the library may still answer.
CALLBACK = AnswerCallBack(_answered)


def enlist(loop, future, finish, text):
    token = next(_tokens)
    _pending[token] = (loop, future, finish, text)
    return token


def withdraw(token):
    _pending.pop(token, None)


def pending_count():
    return len(_pending)
