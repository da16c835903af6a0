"""A guard that fails a test, instead of hanging it, when a call does not
come back."""

import contextlib
import signal
import time


class Hang(Exception):
    pass


@contextlib.contextmanager
def within(seconds, what="the call"):
    """Fails with Hang when the block is still running after `seconds`."""

    def hung(signum, frame):
        raise Hang(f"{what} still running after {seconds} s")

    previous = signal.signal(signal.SIGALRM, hung)
    outer, _ = signal.setitimer(signal.ITIMER_REAL, seconds)
    began = time.monotonic()
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        if outer:  # an enclosing guard goes on with what it had left
            signal.setitimer(signal.ITIMER_REAL, max(outer - (time.monotonic() - began), 0.001))
