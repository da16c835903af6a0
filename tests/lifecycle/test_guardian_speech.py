"""The guardian acts first and speaks after: a standard error that takes
nothing, a log that cannot grow, or something put at the log's name never
holds its stops back; the log lives where no other user can put anything
at its name, and cannot grow without bound."""

import fcntl
import os
import pty
import re
import signal
import stat
import subprocess
import termios
import time
from pathlib import Path

import pytest

from quorvel_link import GuardianError
from quorvel_link.lifecycle.guardian import default_guardian_log

from tests.lifecycle.guardian_programs import (  # noqa: F401 (fixtures)
    EARLY, GAP, LATE, _missing_binaries, frames, gap, guardian_requests, hub, needs_binaries, now, own_port, program,
    start_here, wait_gone)
from tests.support.virtual_hub import channel_states

pytestmark = needs_binaries()

LOG_CAP = 1 << 20  # the guardian's cap on its log


def full_pipe():
    """(read end, write end) of a pipe already full, blocking for the writer; nobody reads it."""
    r, w = os.pipe()
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w


def stopped_terminal():
    """(master, slave) of a terminal stopped with Ctrl-S: a write to the slave blocks."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[0] |= termios.IXON
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.write(master, b"\x13")
    return master, slave


@pytest.mark.parametrize("make", [full_pipe, stopped_terminal], ids=["a full pipe nobody reads",
                                                                     "a terminal stopped with Ctrl-S"])
def test_a_standard_error_that_takes_nothing_holds_no_stop_back(hub, program, frames, make):
    keep, stderr = make()
    try:
        p = program("start(1)\nstart(2)\nsay(began=began, guardian=guardian.pid)\ntime.sleep(60)\n",
                    stderr=stderr)
        os.close(stderr)
        info = p.said()
        killed = now()
        p.proc.kill()
        sent = []
        end = time.monotonic() + 10
        while len(sent) < 3 and time.monotonic() < end:
            sent = guardian_requests(hub, info["began"], frames)
            time.sleep(0.02)
        assert [what for _, what in sent] == ["stop-1", "stop-2", "disconnect"]
        assert all(killed - EARLY <= t <= killed + LATE for t, _ in sent), (killed, sent)
        # It says what it did in its log, and lets go of the port within a second of its last
        # word though its standard error still takes nothing.
        wait_gone(info["guardian"], timeout=5)
        assert "both channels stopped and the hub told to disconnect" in p.log.read_text()
        assert channel_states(hub, exclusive=True) == (0, 0)
    finally:
        os.close(keep)


def test_past_the_file_size_limit_the_guardian_still_stops_and_speaks_on_stderr(hub, program, frames):
    # ulimit -f 1: 512 bytes, fewer than the guardian's lines. Without SIGXFSZ ignored its
    # first long write would kill it.
    p = program("start(1)\nstart(2)\nsay(began=began, guardian=guardian.pid)\ntime.sleep(60)\n",
                wrap=["sh", "-c", 'ulimit -f 1 && exec "$@"', "sh"],
                env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    info = p.said()
    p.proc.kill()
    wait_gone(info["guardian"])
    p.finish()
    assert [what for _, what in guardian_requests(hub, info["began"], frames)] == ["stop-1", "stop-2",
                                                                                   "disconnect"]
    assert "both channels stopped and the hub told to disconnect" in p.lines[-1]
    assert p.log.stat().st_size <= 512


def test_a_fifo_put_at_the_logs_name_is_never_written_and_holds_nothing_back(hub, program, frames):
    p = program("start(1)\nstart(2)\nsay(began=began, guardian=guardian.pid)\ntime.sleep(60)\n")
    info = p.said()
    os.mkfifo(p.log)  # after the start's checks: only the guardian's own open can refuse it
    reader = os.open(p.log, os.O_RDONLY | os.O_NONBLOCK)  # a reader: an open for writing would succeed
    try:
        p.proc.kill()
        wait_gone(info["guardian"])
        p.finish()
        try:
            got = os.read(reader, 100)
        except BlockingIOError:
            got = b""
        assert got == b""  # not a byte of the log went into it
    finally:
        os.close(reader)
    assert [what for _, what in guardian_requests(hub, info["began"], frames)] == ["stop-1", "stop-2",
                                                                                   "disconnect"]
    assert "both channels stopped and the hub told to disconnect" in p.lines[-1]


# -- where the log lives ------------------------------------------------------------------------

def fifo(path):
    os.mkfifo(path)


def link(path):
    os.symlink("/etc/passwd", path)


def strangers_file(path):
    path.write_text("")
    os.chown(path, 65534, 65534)


def strangers_folder(path):
    path.parent.mkdir(mode=0o700)
    os.chown(path.parent, 65534, 65534)


def open_folder(path):
    path.parent.mkdir()
    path.parent.chmod(0o777)


def linked_folder(path):
    os.symlink(path.parent.parent, path.parent)


# (what is at the log's name, or at its folder's, the reason the start gives; the folder checks
# are those of the default log, in this user's private folder)
BAD_LOGS = [
    ("a FIFO", fifo, "is a FIFO, not a regular file", False),
    ("a link", link, "is a link, not a regular file", False),
    ("another user's file", strangers_file, "belongs to user 65534", False),
    ("the default folder another user's", strangers_folder, "belongs to user 65534", True),
    ("the default folder open to all", open_folder, "is open to other users (mode 777)", True),
    ("the default folder a link", linked_folder, "is not a folder", True),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="makes files of another user")
@pytest.mark.parametrize("what, make, said, default", BAD_LOGS, ids=[b[0] for b in BAD_LOGS])
def test_a_log_another_user_could_have_placed_is_refused_at_the_start(hub, own_port, tmp_path, monkeypatch, what,
                                                                      make, said, default):
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    log = default_guardian_log() if default else str(tmp_path / "guardian.log")
    assert not default or log.startswith(os.environ["TMPDIR"])  # each test has a TMPDIR of its own
    make(type(tmp_path)(log))
    with pytest.raises(GuardianError, match="the guardian's log .* cannot be used: .*" + re.escape(said)):
        start_here(own_port, hub, log)


def test_the_default_log_is_in_a_private_folder_made_when_the_guardian_first_speaks(hub, own_port, monkeypatch):
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    log = default_guardian_log()
    guardian = start_here(own_port, hub, log)
    guardian.wait_ready()
    assert not os.path.exists(os.path.dirname(log))  # nothing said yet: nothing made
    os.write(guardian._sock, b"nonsense\n")  # a line it does not know, which it logs
    assert guardian.close() is True
    assert "the program sent \"nonsense\"" in Path(log).read_text()
    folder = os.lstat(os.path.dirname(log))
    assert stat.S_ISDIR(folder.st_mode) and stat.S_IMODE(folder.st_mode) == 0o700
    assert folder.st_uid == os.geteuid()


@pytest.mark.parametrize("before, rotated", [(100_000, False), (LOG_CAP // 2 + 1000, True)],
                         ids=["small: appended to", "past half the cap: renamed .1"])
def test_the_log_never_grows_past_its_cap(hub, own_port, tmp_path, before, rotated):
    log = tmp_path / "guardian.log"
    log.write_bytes(b"old\n" * (before // 4))
    guardian = start_here(own_port, hub, log)
    guardian.wait_ready()
    # Lines it does not know, each logged with its text: a program that sends them does not
    # make the log grow without bound.
    line = b"nonsense " + b"x" * 4000 + b"\n"
    os.set_blocking(guardian._sock, True)  # the client's end is non-blocking; here the test waits
    for _ in range(400):
        sent = 0
        while sent < len(line):
            sent += os.write(guardian._sock, line[sent:])
    os.set_blocking(guardian._sock, False)
    assert guardian.close(wait=5) is True
    size = log.stat().st_size
    assert LOG_CAP - len(line) - 200 <= size <= LOG_CAP
    old = tmp_path / "guardian.log.1"
    assert old.exists() == rotated
    if rotated:
        assert old.stat().st_size == before // 4 * 4 and not log.read_bytes().startswith(b"old")
    else:
        assert log.read_bytes().startswith(b"old\n")


@pytest.mark.parametrize("mode", [0o777, 0o755], ids=["open to all", "readable by others"])
def test_a_log_folder_opened_to_others_after_the_start_is_not_written(hub, own_port, monkeypatch, mode):
    # Made after the session's checks, before the guardian's first line: its own check refuses it.
    monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    log = default_guardian_log()
    guardian = start_here(own_port, hub, log)
    guardian.wait_ready()
    os.mkdir(os.path.dirname(log))
    os.chmod(os.path.dirname(log), mode)
    os.write(guardian._sock, b"nonsense\n")
    assert guardian.close() is True
    assert not os.path.exists(log)
