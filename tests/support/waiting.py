"""The one bounded wait of the Python tests (end-to-end, packaging, booted
nodes): a condition polled until it holds or its time runs out. A test that
waits for something the agent or a guest does asks here, so that every wait
has a limit and says what it waited for when the limit passes."""

import time
from typing import Callable, Optional, TypeVar

T = TypeVar("T")


def wait_until(probe: Callable[[], T], timeout: float, what: str,
               interval: float = 0.05, *,
               ended: Optional[Callable[[], object]] = None,
               context: Optional[Callable[[], str]] = None) -> T:
    """Returns probe()'s first truthy value; raises AssertionError naming
    `what` once `timeout` seconds have passed without one. The probe runs
    once more after the deadline, so a slow last poll still counts.

    ended: asked after each probe that found nothing; a truthy answer (a
    text saying what ended, such as "the guest stopped") means what is
    waited for can no longer come, so the wait fails at once instead of
    running out its time. The probe runs once more first, since the thing
    waited for may have come just before the end.
    context: what the failure adds below its first line (a log's tail), so
    that a failed wait shows what was there instead."""
    deadline = time.monotonic() + timeout
    while True:
        expired = time.monotonic() > deadline
        value = probe()
        if value:
            return value
        gone = ended() if ended is not None else None
        if gone:
            value = probe()
            if value:
                return value
            _fail(f"{gone} before {what}", context)
        if expired:
            _fail(f"waited {timeout:g} s for {what}", context)
        time.sleep(interval)


def _fail(message: str, context: Optional[Callable[[], str]]) -> None:
    if context is not None:
        message += ":\n" + context()
    raise AssertionError(message)
