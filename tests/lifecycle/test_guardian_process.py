"""The guardian as a process among others: what a kill by name sees of it,
and where it cannot outlive the program (PID 1 of a pid namespace)."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from quorvel_link.lifecycle.guardian import cannot_outlive

from tests.lifecycle.guardian_programs import (  # noqa: F401 (fixtures)
    DURATION, EARLY, LATE, _missing_binaries, frames, gap, guardian_requests, hub, needs_binaries, now, program,
    wait_gone)
from tests.support.virtual_hub import channel_states

pytestmark = needs_binaries()

needs_unshare = pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0,
                                   reason="needs unshare and root")


def test_a_kill_by_the_interpreters_name_or_the_programs_path_misses_the_guardian(hub, program, frames, tmp_path):
    p = program("start(1)\nstart(2)\nsay(began=began, guardian=guardian.pid)\ntime.sleep(60)\n")
    info = p.said()
    guardian = info["guardian"]
    argv = Path(f"/proc/{guardian}/cmdline").read_bytes().split(b"\0")
    assert argv[0] == b"quorvel-guardian"
    assert not [arg for arg in argv if b"python" in arg or b"site-packages" in arg or b"/" in arg], argv
    # What `pkill -f python` matches: the command line, its words joined by
    # spaces. Read for the two processes only (a scan of every process's
    # command line, as pgrep makes, can wait on another test's process).
    def matched(pid: int, word: str) -> bool:
        return word in Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    assert matched(p.pid, "python") and not matched(guardian, "python")
    # A kill by a piece of the program's path kills the program only.
    assert matched(p.pid, str(tmp_path)) and not matched(guardian, str(tmp_path))
    os.kill(p.pid, signal.SIGKILL)
    wait_gone(guardian)
    assert [what for _, what in guardian_requests(hub, info["began"], frames)] == ["stop-1", "stop-2",
                                                                                   "disconnect"]
    assert channel_states(hub) == (0, 0)


@needs_unshare
def test_a_program_that_is_pid_1_is_guarded_while_it_lives(hub, program, frames):
    p = program(f"""
        from quorvel_link.lifecycle.guardian import cannot_outlive
        deadline = start(1, {DURATION})
        say(began=began, deadline=deadline, pid=os.getpid(), lost=cannot_outlive())
        events = acted()
        say(events=events, states=states(), closed=guardian.close())
     """, wrap=["unshare", "--pid", "--fork", "--kill-child"])
    info = p.said()
    assert info["pid"] == 1
    assert "PID 1 of its pid namespace" in info["lost"] and "duration=" in info["lost"]
    info.update(p.said())
    # The program slept past its duration without stopping: the guardian did.
    assert info["events"] == [["acting", [], "duration", False], ["acted", [1], "duration", True]]
    assert info["states"] == [0, 0] and info["closed"] is True
    sent = guardian_requests(hub, info["began"], frames)
    assert [what for _, what in sent] == ["stop-1"]
    assert info["deadline"] - EARLY <= sent[0][0] <= info["deadline"] + LATE


WHERE = "from quorvel_link.lifecycle.guardian import cannot_outlive; print(cannot_outlive())"

# (where the program runs, the command around it, what cannot_outlive() says)
PLACES = [
    ("PID 1 of a pid namespace", ["unshare", "--pid", "--fork"], [sys.executable, "-c", WHERE],
     "this program is PID 1 of its pid namespace"),
    ("under a shell that is PID 1", ["unshare", "--pid", "--fork", "sh", "-c", '"$@"; true', "sh"],
     [sys.executable, "-c", WHERE], "nested pid namespace whose PID 1 is 'sh'"),
    ("the same with a /proc of its own", ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", '"$@"; true',
                                          "sh"], [sys.executable, "-c", WHERE], "whose PID 1 is 'sh'"),
]


@needs_unshare
@pytest.mark.parametrize("where, around, command, said", PLACES, ids=[p[0] for p in PLACES])
def test_what_a_guardian_cannot_outlive_is_said(where, around, command, said):
    done = subprocess.run([*around, *command], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert said in done.stdout
    assert "duration=" in done.stdout and "stimulator's own means" in done.stdout


def test_nothing_is_lost_in_the_hosts_pid_namespace():
    if os.stat("/proc/self/ns/pid").st_ino != 0xEFFFFFFC:  # the kernel's number for the host's namespace
        pytest.skip("not in the host's pid namespace")
    assert cannot_outlive() is None  # a /.dockerenv, if there is one, says nothing


def test_a_guardian_started_from_a_worker_thread_outlives_the_thread_and_acts(hub, program, frames):
    # The program is watched, not the thread that started the guardian (as PR_SET_PDEATHSIG would).
    p = program("""
        import threading
        guardian.close()
        def open_in_a_worker():
            global guardian
            guardian = Guardian.start(ser.fileno(), port=port, serial=number, frame_gap=0.2, timeout=0.5,
                                      log_path=log)
            guardian.wait_ready()
        worker = threading.Thread(target=open_in_a_worker)
        worker.start()
        worker.join()
        start(1)
        start(2)
        time.sleep(0.3)
        os.kill(guardian.pid, 0)  # still there after its thread ended
        say(began=began, guardian=guardian.pid)
        time.sleep(60)
     """)
    info = p.said()
    p.proc.kill()
    wait_gone(info["guardian"])
    assert [what for _, what in guardian_requests(hub, info["began"], frames)] == ["stop-1", "stop-2",
                                                                                   "disconnect"]
    assert channel_states(hub) == (0, 0)
