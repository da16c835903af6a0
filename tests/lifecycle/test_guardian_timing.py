"""When the guardian's stops come: at once after a death between two
exchanges, after the frame gap after a death inside one, and on the
deadlines' clock (CLOCK_BOOTTIME), which counts a suspend."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from tests.lifecycle.guardian_programs import (  # noqa: F401 (fixtures)
    EARLY, _missing_binaries, frames, guardian_requests, hub, needs_binaries, now, program, wait_gone)
from tests.support.virtual_hub import channel_states

pytestmark = needs_binaries()

SLOW_GAP = 1.0  # a frame gap long enough to tell "at once" from "after the gap"
AT_ONCE = 0.5  # the latest "at once" may be, on a busy machine


@pytest.fixture
def gap():
    return SLOW_GAP


# (how the program is when it is killed, the body after both channels started)
DEATHS = [
    ("between two exchanges", "say(began=began, guardian=guardian.pid)\ntime.sleep(60)\n"),
    ("inside an exchange, half a frame written", """
        with guardian.hold():
            os.write(ser.fileno(), b"#!E")
            say(began=began, guardian=guardian.pid)
            time.sleep(60)
     """),
    ("inside an exchange, nothing written yet", """
        with guardian.hold():
            say(began=began, guardian=guardian.pid)
            time.sleep(60)
     """),
]


@pytest.mark.parametrize("how, body", DEATHS, ids=[d[0] for d in DEATHS])
def test_a_death_between_exchanges_stops_at_once_and_one_inside_waits_out_the_gap(hub, program, frames, how,
                                                                                   body):
    p = program("start(1)\nstart(2)\n", body)
    info = p.said()
    killed = now()
    p.proc.kill()
    wait_gone(info["guardian"])
    sent = guardian_requests(hub, info["began"], frames)
    # Whole frames only: the hub took each stop as a request of its own (a half frame
    # mixed in would have made another request of it, or none).
    assert [what for _, what in sent] == ["stop-1", "stop-2", "disconnect"]
    first = sent[0][0]
    if how == "between two exchanges":
        assert killed - EARLY <= first <= killed + AT_ONCE, (killed, sent)
    else:
        assert first >= killed + SLOW_GAP - EARLY, (killed, sent)
    assert channel_states(hub) == (0, 0)
    said = p.log.read_text()
    assert ("at once" in said) == (how == "between two exchanges")


@pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0, reason="needs unshare and root")
def test_a_deadline_is_held_on_the_boot_clock(hub, program, frames):
    # In a time namespace whose boot clock runs 5000 s ahead of its monotonic clock (as after a
    # long suspend): a guardian that held the deadline on the monotonic clock would wait 5000 s.
    probe = subprocess.run(["unshare", "--time", "--boottime", "5000", "--fork", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no time namespaces here: {probe.stderr.decode().strip()}")
    p = program("""
        assert now() - time.monotonic() > 4000
        deadline = start(1, 0.5)
        say(began=began, deadline=deadline, guardian=guardian.pid)
        os.kill(os.getpid(), signal.SIGSTOP)  # frozen: only the guardian can stop it
     """, wrap=["unshare", "--time", "--boottime", "5000", "--fork"])
    info = p.said()
    end = time.monotonic() + 10
    while not any(what == "stop-1" for _, what in guardian_requests(hub, info["began"], frames)):
        assert time.monotonic() < end, "the guardian did not act on a deadline given on the boot clock"
        time.sleep(0.02)
    os.killpg(p.pid, signal.SIGCONT)
