"""The one bounded wait of the Python tests (end-to-end, packaging, booted
nodes): a condition polled until it holds or its time runs out. A test that
waits for something the agent or a guest does asks here, so that every wait
has a limit and says what it waited for when the limit passes."""

import time
from typing import Callable, TypeVar

T = TypeVar("T")


def wait_until(probe: Callable[[], T], timeout: float, what: str,
               interval: float = 0.05) -> T:
    """Returns probe()'s first truthy value; raises AssertionError naming
    `what` once `timeout` seconds have passed without one. The probe runs
    once more after the deadline, so a slow last poll still counts."""
    deadline = time.monotonic() + timeout
    while True:
        expired = time.monotonic() > deadline
        value = probe()
        if value:
            return value
        if expired:
            raise AssertionError(f"waited {timeout:g} s for {what}")
        time.sleep(interval)
