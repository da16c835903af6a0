"""Daemon threads inside hub calls when the main thread ends.

While the interpreter finalizes, a daemon thread that wants the interpreter
lock back (here: after the port's sleep inside a hub call) is ended by the
host with a forced unwind through the module's frames. That unwind must pass
every frame of the module: no abort ("terminate called without an active
exception"), no crash. Each case runs a child many times, since the moment
the main thread ends falls at a different step each time."""

import concurrent.futures
import signal
import subprocess
import sys
import textwrap

import pytest

RUNS = 40
CHILD = textwrap.dedent(
    """
    import sys, threading, time
    from QuorvelLinkHub import IlvexHub

    class Port:
        # Every call that can give up the interpreter lock does so.
        def isOpen(self):
            return True
        def write(self, data):
            time.sleep(0)
        def read(self, size):
            time.sleep(0.0001)
            return REPLIES.get(size, b"")
        def flushOutput(self):
            pass
        def flush(self):
            time.sleep(0)

    class Hub(IlvexHub):
        # A field decoder that gives up the lock inside the record renderer.
        def _IlvexHub__parseChannel(self, record):
            time.sleep(0)
            return "Channel,1,"

    REPLIES = {1: b"1", 2: b"\\x15\\x00", 3: b"\\x20\\x00\\x07"}
    IMPEDANCE_RECORD = bytes([0, 0, 0, 0, 0, 9, 1, 5, 0, 0, 0]) + bytes(7)
    CALL = sys.argv[1]
    running = threading.Barrier(5)

    def hammer():
        hub = Hub()
        hub.ser = Port()
        eval(CALL)
        running.wait()
        while True:
            eval(CALL)

    for _ in range(4):
        threading.Thread(target=hammer, daemon=True).start()
    running.wait()
    time.sleep(0.005)
    """
)


def run_child(call):
    done = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr


@pytest.mark.parametrize("call", [
    "hub.ReadAmplitude(1)",       # a reader through the exchange primitive
    "hub.ConnectSync('123456')",  # the text request, then the clock command
    "hub._IlvexHub__parseHistory(IMPEDANCE_RECORD)",  # the renderer, through a replaced decoder
])
def test_the_main_thread_ending_under_daemon_threads_in_hub_calls_never_aborts(call):
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        outcomes = list(pool.map(run_child, [call] * RUNS))
    failed = [(code, err) for code, err in outcomes if code != 0 or "terminate called" in err]
    names = {-signal.SIGABRT: "SIGABRT", -signal.SIGSEGV: "SIGSEGV"}
    assert not failed, (f"{len(failed)} of {RUNS} runs failed: "
                        f"{[names.get(code, code) for code, _ in failed]}; first stderr:\n{failed[0][1]}")
