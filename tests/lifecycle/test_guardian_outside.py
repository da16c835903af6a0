"""The emergency stop from outside: `quorvel-link --port P --serial S stop`
while another program's session holds P. The owner's guardian stops both
channels between two of the program's exchanges, answers the asker, and
tells the program; who may ask is checked by the guardian."""

import grp
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from quorvel_link.exitcodes import ExitStatus
from quorvel_link.lifecycle.guardian import stop_address, stop_from_outside

from tests.lifecycle.guardian_programs import (  # noqa: F401 (fixtures)
    _missing_binaries, frames, gap, guardian_requests, hub, needs_binaries, now, program)
from tests.support.virtual_hub import channel_states

pytestmark = needs_binaries()

CLI = str(Path(sys.executable).with_name("quorvel-link"))
# The command as another user: the interpreter here may sit in a folder only root can read, so
# the command's process imports it all first, then becomes that user (its uid, group and
# supplementary groups, as a login would give them) before it runs.
AS_USER = """
import os, sys
from quorvel_link import cli
uid, gid, *groups = map(int, sys.argv[1].split(","))
os.setgroups(groups)
os.setgid(gid)
os.setuid(uid)
sys.exit(cli.main(sys.argv[2:]))
"""
WITHIN = 1.0  # both channels off this long after the command starts
SLACK = 0.5  # for a machine busy with the other tests

# The holder keeps its session until the guardian acted or the test is done asking (a file
# beside the log says so), however long the asker takes to start on a busy machine.
HOLDER = """
start(1)
start(2)
say(began=began, guardian=guardian.pid)
events, end = [], time.monotonic() + 30
while not any(e[0] == "acted" for e in events) and not os.path.exists(log + ".asked") and time.monotonic() < end:
    events += guardian.check()
    time.sleep(0.01)
events += guardian.check()  # what the guardian did before it answered the asker is here by now
say(events=events, states=states(), closed=guardian.close())
"""


def asked(p):
    """Tells the holder `p` that the test is done asking."""
    Path(str(p.log) + ".asked").touch()

NOBODY = 65534
GROUP = 1  # an existing group other than nobody's own ("daemon")

# (who asks, the holder's environment, how the asker runs, the exit status, whether it stopped)
ASKERS = [
    ("the owner's user", {}, None, ExitStatus.OK, True),
    ("another user", {}, [NOBODY, NOBODY], ExitStatus.PORT, False),
    ("another user in the group the owner named", {"QLH_STOP_GROUP": str(GROUP)}, [NOBODY, NOBODY, GROUP],
     ExitStatus.OK, True),
    ("another user, a group named but not his", {"QLH_STOP_GROUP": str(GROUP)}, [NOBODY, NOBODY],
     ExitStatus.PORT, False),
]


def ask(hub, serial=None, ids=None):
    """quorvel-link --port P --serial S stop, as this user or (`ids`: uid, gid, groups...) another."""
    argv = ["--port", hub.port, "--serial", serial or hub.serial, "stop"]
    command = [CLI, *argv] if not ids else [sys.executable, "-c", AS_USER, ",".join(map(str, ids)), *argv]
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the asker as another user")
@pytest.mark.parametrize("who, env, how, status, stops", ASKERS, ids=[a[0] for a in ASKERS])
def test_the_emergency_stop_from_outside_acts_for_those_allowed_and_refuses_the_others(hub, program, frames, who,
                                                                                        env, how, status, stops):
    grp.getgrgid(GROUP)
    p = program(HOLDER, env={**os.environ, **env})
    info = p.said()
    began_asking = now()
    done = ask(hub, ids=how)
    asked(p)
    assert done.returncode == status, done.stdout + done.stderr
    info.update(p.said())
    sent = guardian_requests(hub, info["began"], frames)
    if stops:
        assert done.stdout.count("stopped (the stimulator confirmed), through the guardian of process "
                                 f"{p.pid}") == 2
        # Both stops, no disconnect: the program lives, and it was told.
        assert [what for _, what in sent] == ["stop-1", "stop-2"]
        assert all(t <= began_asking + WITHIN + SLACK for t, _ in sent), (began_asking, sent)
        assert info["events"] == [["acting", [], "outside", False], ["acted", [1, 2], "outside", True]]
        assert info["states"] == [0, 0]
    else:
        assert "guardian refused the stop: only the user who owns the session" in done.stderr
        assert "QLH_STOP_GROUP" in done.stderr and "NOT stopped" in done.stderr
        assert sent == [] and info["events"] == [] and info["states"] == [1, 1]
    assert info["closed"] is True


def test_a_stop_for_another_stimulator_is_refused_and_stops_nothing(hub, program, frames):
    p = program(HOLDER)
    info = p.said()
    done = ask(hub, serial="654321")
    asked(p)
    assert done.returncode == ExitStatus.WRONG_SERIAL
    assert f"the session on {hub.port} is with stimulator {hub.serial}, not 654321" in done.stderr
    info.update(p.said())
    assert guardian_requests(hub, info["began"], frames) == [] and info["states"] == [1, 1]


def test_a_process_that_took_the_guardians_name_first_is_not_believed(hub, program, frames, tmp_path):
    # Another process listens on the name before the session's guardian, and claims to have
    # stopped both channels: the asker sees that it is not the guardian of the port's holder.
    p = program("""
        guardian.close()
        say(program=os.getpid())
        while not os.path.exists(log + ".go"):
            time.sleep(0.01)
        guardian = Guardian.start(ser.fileno(), port=port, serial=number, frame_gap=0.2, timeout=0.5,
                                  log_path=log)
        guardian.wait_ready()
     """, HOLDER)
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    squatter.bind(stop_address(os.stat(hub.port).st_rdev, p.said()["program"]))
    squatter.listen(1)

    def lie():
        conn, _ = squatter.accept()
        try:
            conn.sendall(b"stopped ok 1\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the asker saw who listens and left before the lie came
        finally:
            conn.close()

    liar = threading.Thread(target=lie)
    try:
        (tmp_path / "guardian.log.go").touch()
        info = p.said()
        liar.start()
        answer = stop_from_outside(hub.port, hub.serial, timeout=2)
        assert answer.answer == "unverified" and not answer.ok
        assert "not the guardian of the program that holds the port" in answer.detail
        liar.join(5)
        asked(p)
        info.update(p.said())
    finally:
        squatter.close()
    assert info["states"] == [1, 1]
    assert "the emergency stop from outside (quorvel-link stop) is not available" in p.log.read_text()


def test_with_no_session_on_the_port_the_stop_opens_it_itself(hub):
    assert stop_from_outside(hub.port, hub.serial) is None
    done = ask(hub)
    assert done.returncode == 0, done.stderr
    assert "stopped (the stimulator confirmed, and reports it off)" in done.stdout
