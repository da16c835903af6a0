"""Sessions as labs run their programs, each in a child process against the
virtual hub: forked children and multiprocessing workers, cron jobs with
closed standard streams, the open-files limit, a killed guardian, a
program that closed its descriptors, SIGTERM inside reconnect(), ports
given as URLs, and a channel left stimulating above the ceiling."""

import os
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest

import quorvel_link
from quorvel_link import PortError, SafetyLimitError, Stimulator
from quorvel_link.hubsim import find_hubsim
from QuorvelLinkHub import IlvexHub

from tests.support import programs
from tests.support.programs import PROLOGUE, SOURCE, stopped_within
from tests.support.timing import within
from tests.support.virtual_hub import channel_states

pytestmark = [pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built"),
              pytest.mark.skipif(os.name != "posix", reason="POSIX processes and the guardian")]

GAP = 0.3  # the virtual hub's frame gap here, in seconds


@pytest.fixture
def hub(virtual_hub_factory):
    with within(120, "the test"):
        yield lambda *options: virtual_hub_factory("--frame-gap-ms", int(GAP * 1000), *options)


def Program(vh, tmp_path, body, **options):
    return programs.Program(vh, tmp_path, body, gap=GAP, **options)


# -- fork and multiprocessing: a child never touches its parent's session -------------

CHILDREN = {
    "os.fork, the child leaves with sys.exit": """
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        os.waitpid(pid, 0)
    """,
    "os.fork, the child uses the session": """
        pid = os.fork()
        if pid == 0:
            try:
                stim.stop(1)
            except PortError as e:
                say("child refused: child process" if "child process" in str(e) else f"child: {e}")
            os._exit(0)
        os.waitpid(pid, 0)
    """,
    "a fork worker terminated": """
        worker = multiprocessing.get_context("fork").Process(target=time.sleep, args=(60,))
        worker.start()
        time.sleep(0.3)
        worker.terminate()
        worker.join()
        say(f"worker {worker.exitcode}")
    """,
    "a fork pool left with busy workers": """
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pool.map_async(time.sleep, [30, 30])
            time.sleep(0.3)
    """,
}


@pytest.mark.parametrize("body", CHILDREN.values(), ids=CHILDREN.keys())
def test_a_child_process_never_ends_its_parents_session(hub, tmp_path, body):
    vh = hub()
    program = Program(vh, tmp_path, body + """
        say(f"after: {stim.amplitude(1)} {stim.stimulating(1)} {stim.stimulating(2)}")
        time.sleep(60)
    """)
    program.wait_for("after: 5 True True")
    if "uses the session" in body:
        assert "child refused: child process" in program.said()
    if "terminated" in body:
        assert f"worker {-signal.SIGTERM}" in program.said()
    # The parent's guardian is intact: it stops both channels when the parent is killed.
    program.proc.kill()
    program.finish()
    assert stopped_within(vh, GAP + 5) is True
    assert "both channels stopped" in program.log.read_text()


# -- closed standard streams, descriptors closed --------------------------------------


@pytest.mark.parametrize("shell", ["<&-", ">&-", "<&- >&- 2>&-"], ids=["stdin", "stdout", "all three"])
def test_with_standard_streams_closed_the_guardian_still_acts(hub, tmp_path, shell):
    vh = hub()
    program = Program(vh, tmp_path, "time.sleep(60)\n", shell=shell)
    program.wait_for("stimulating")
    program.proc.kill()
    program.finish()  # with no stderr to share, the guardian may still be speaking
    assert stopped_within(vh, GAP + 5) is True
    assert program.logged("both channels stopped")


def test_descriptors_closed_then_a_normal_exit_leaves_the_guardian_to_act(hub, tmp_path):
    vh = hub()
    program = Program(vh, tmp_path, """
        say("closing descriptors")
        os.closerange(3, 1 << 16)
        sys.exit(0)
    """)
    program.wait_for("closing descriptors")
    program.finish()
    assert stopped_within(vh, GAP + 5) is True
    assert "both channels stopped" in program.log.read_text()


# -- the open-files limit and the guardian's own death -------------------------------

NEAR_LIMIT = """
spare = int(sys.argv[5])
used = len(os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (used + spare, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    stim = Stimulator(port, serial, timeout=1.0, frame_gap={gap}, guardian_log=log)
except (GuardianError, PortError) as e:
    say(f"refused {{type(e).__name__}}")
else:
    guardian = stim._line.guardian
    say("opened " + ("with a guardian" if guardian and os.path.exists(f"/proc/{{guardian.pid}}") else "without"))
    stim.close()
"""


@pytest.mark.parametrize("spare", range(2, 14))
def test_near_the_open_files_limit_a_session_opens_with_its_guardian_or_not_at_all(hub, tmp_path, spare):
    vh = hub()
    script = tmp_path / "program.py"
    script.write_text(PROLOGUE + NEAR_LIMIT.format(gap=GAP))
    env = {**os.environ, "PYTHONPATH": SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")}
    subprocess.run([sys.executable, str(script), vh.port, vh.serial, str(tmp_path / "g.log"),
                    str(tmp_path / "said.txt"), str(spare)], env=env, timeout=30, check=True,
                   capture_output=True)
    said = (tmp_path / "said.txt").read_text().split("\n")[0]
    assert said in ("refused GuardianError", "refused PortError", "opened with a guardian")


def test_a_killed_guardian_is_noticed_and_replaced(hub, tmp_path):
    vh = hub()
    program = Program(vh, tmp_path, """
        first = stim._line.guardian.pid
        os.kill(first, signal.SIGKILL)
        while os.path.exists(f"/proc/{first}") and open(f"/proc/{first}/stat").read().split()[2] != "Z":
            time.sleep(0.01)
        stim.amplitude(1)
        second = stim._line.guardian.pid
        say(f"replaced {second != first}")
        time.sleep(60)
    """)
    program.wait_for("replaced True")
    program.proc.kill()
    program.finish()
    assert stopped_within(vh, GAP + 5) is True


def test_the_guardian_is_not_named_like_the_interpreter(hub, tmp_path):
    vh = hub()
    with Stimulator(vh.port, vh.serial, frame_gap=GAP, guardian_log=tmp_path / "g.log") as stim:
        guardian = Path(f"/proc/{stim._line.guardian.pid}/comm").read_text()
        assert guardian != Path("/proc/self/comm").read_text()
        assert "python" not in guardian


# -- SIGTERM inside reconnect() ------------------------------------------------------

RECONNECTS = {
    "in its connect": """
        say("reconnecting")
        stim.reconnect()
        time.sleep(60)
    """,
    "waiting for another thread's exchange": """
        def poll():
            while True:
                try:
                    stim.amplitude(1)
                except PortError:
                    return
        threading.Thread(target=poll, daemon=True).start()
        time.sleep(0.2)
        say("reconnecting")
        while True:
            stim.reconnect()
    """,
}


# A slow relay puts the signal inside the reconnect's exchanges; a connect left unanswered
# leaves the session unconnected when the signal's close comes: its guardian stops both.
HUBS = {"a slow relay": ("--latency-ms", 250), "its connect unanswered": ("--fault", "silent:A@2")}


@pytest.mark.parametrize("hub_options", HUBS.values(), ids=HUBS.keys())
@pytest.mark.parametrize("body", RECONNECTS.values(), ids=RECONNECTS.keys())
def test_sigterm_inside_reconnect_stops_and_ends_the_program(hub, tmp_path, body, hub_options):
    vh = hub(*hub_options)
    program = Program(vh, tmp_path, body)
    program.wait_for("reconnecting")
    time.sleep(0.1)
    program.proc.send_signal(signal.SIGTERM)
    status, err = program.finish(timeout=20)  # no deadlock, no signal lost
    assert status == -signal.SIGTERM, err
    assert "SIGTERM: stopping stimulation and closing 1 session" in err
    # (read once every answer is in: the close keeps to a timeout and the
    # frame gap from the signal, and an answer may come after that)
    assert stopped_within(vh, 10) is True


# -- ports given as URLs ---------------------------------------------------------------


def test_a_url_over_a_local_device_gets_the_same_protections(hub, tmp_path):
    vh = hub()
    with Stimulator(f"spy://{vh.port}", vh.serial, frame_gap=GAP,  # its trace on stderr
                    guardian_log=tmp_path / "g.log") as stim:
        assert stim._line.guardian is not None
        with pytest.raises(PortError, match="in use by another program"):
            Stimulator(vh.port, vh.serial, guardian=False)
        assert stim.amplitude(1) >= 0


def test_a_url_that_reaches_no_local_device_says_what_it_lacks(tmp_path):
    with pytest.warns(UserWarning, match="no exclusive lock and no guardian"):
        with pytest.raises(quorvel_link.StimulatorError):  # loop:// answers with the request itself
            Stimulator("loop://", "123456", timeout=0.2)


# -- the ceiling when the session opens -------------------------------------------------


def test_a_channel_stimulating_above_the_ceiling_is_stopped_and_the_session_refused(hub, tmp_path):
    vh = hub()
    raw = IlvexHub()
    raw.SetPort(vh.port)
    raw.Open()
    try:
        assert raw.Connect(vh.serial) is True
        assert raw.SetAmplitude(2, 200) is True and raw.StartStimulation(2) is True
        assert raw.SetAmplitude(1, 30) is True and raw.StartStimulation(1) is True
    finally:
        raw.Close()
    with pytest.raises(SafetyLimitError, match="channel 2: its amplitude 200 is above .*; it was stimulating: it has been stopped"):
        Stimulator(vh.port, vh.serial, max_amplitude=40, guardian_log=tmp_path / "g.log")
    assert channel_states(vh) == (1, 0)  # channel 1 is within the ceiling and left alone
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with Stimulator(vh.port, vh.serial, max_amplitude=40, guardian_log=tmp_path / "g.log") as stim:
            assert stim.stimulating(1)
