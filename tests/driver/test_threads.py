"""Several hub objects driven from several threads at once. The module takes
no lock and never gives up the interpreter lock itself, but pyserial does
while it waits for the line, and the interpreter switches threads between
bytecodes of a Python port: exchanges of different objects interleave
freely. Every answer must still belong to its own request (each thread
reads back exactly the values it set) and nothing may crash. One object
stays with one thread: that is the module's rule, not something it checks."""

import sys
import threading

import pytest

from QuorvelLinkHub import IlvexHub
from quorvel_link.hubsim import HubSim, find_hubsim

THREADS = 4
EXCHANGES = 1000  # per thread
JOIN_LIMIT = 120  # seconds: a thread still running then has hung


def values(index, i):
    """Per-thread values: no two threads ever set the same ones."""
    return {
        "channel": 1 + i % 2,
        "amplitude": (index * 61 + i) % 256,
        "pw": (index * 16384 + i * 7) % 65536,
        "lock": index * 10_000_000 + i,
        "sham": index * 1000 + i,
    }


def round_of_exchanges(hub, index, i):
    """Ten exchanges, mixed: channel values and settings, set then read."""
    v = values(index, i)
    ch = v["channel"]
    assert hub.SetAmplitude(ch, v["amplitude"]) is True
    assert hub.SetPulseWidth(ch, v["pw"]) is True
    assert hub.ReadAmplitude(ch) == v["amplitude"]
    assert hub.SetLockTimeMs(v["lock"]) is True
    assert hub.ReadPulseWidth(ch) == v["pw"]
    assert hub.ReadLockState() == v["lock"]
    assert hub.SetShamState(v["sham"]) is True
    assert hub.ReadShamState() == v["sham"]
    assert hub.ReadAmplitude(ch) == v["amplitude"]
    assert hub.lasterror == 0
    assert hub.GetLastError() == "None"
    return 9  # exchanges on the line (GetLastError has none)


def run_threads(hubs, rounds):
    """Runs `rounds` rounds on every hub, one thread each, all started at
    once; returns the exchanges made per thread and the errors raised."""
    barrier = threading.Barrier(len(hubs))
    done = [0] * len(hubs)
    errors = []

    def work(index, hub):
        try:
            barrier.wait()
            for i in range(rounds):
                done[index] += round_of_exchanges(hub, index, i)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append((index, e))

    threads = [threading.Thread(target=work, args=(i, h), daemon=True) for i, h in enumerate(hubs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_LIMIT)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    return done, errors


@pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")
def test_hubs_on_their_own_emulators_from_threads_at_once(capsys):
    sims, hubs = [], []
    try:
        for _ in range(THREADS):
            sims.append(HubSim("--connected"))
            hub = IlvexHub()
            hub.SetPort(sims[-1].port)
            hub.Open()
            hub.ser.timeout = 1
            hubs.append(hub)
        rounds = -(-EXCHANGES // 9)
        done, errors = run_threads(hubs, rounds)
        assert errors == []
        assert done == [rounds * 9] * THREADS
        with capsys.disabled():
            print(f"\n[threads] emulators: {THREADS} threads x {done[0]} exchanges = {sum(done)}")
        # Each device holds the last values its own thread set.
        for index, hub in enumerate(hubs):
            last = values(index, rounds - 1)
            assert hub.ReadAmplitude(last["channel"]) == last["amplitude"]
            assert hub.ReadLockState() == last["lock"]
    finally:
        for hub in hubs:
            hub.Close()
        for sim in sims:
            sim.__exit__(None, None, None)


class DevicePort:
    """A port with a small stimulator behind it, in Python: it keeps what
    is set (amplitude, pulse width, settings) and answers reads with it, so
    an answer that went to the wrong object would show as a wrong value."""

    def __init__(self):
        self.amplitude = {}
        self.pw = {}
        self.settings = {}
        self.input = b""
        self.port, self.baudrate, self.timeout = "/dev/device", 115200, 3

    def isOpen(self):
        return True

    def write(self, data):
        assert data[:3] == b"#!E" and data[-2:] == b"$^"
        cmd = bytes(data[3:-2])
        code, args = cmd[0], cmd[1:]
        reply = b""
        if code == 0x10:
            self.amplitude[args[0]] = args[1]
        elif code == 0x11:
            self.pw[args[0]] = args[1:3]
        elif code == 0xF4:
            self.settings[args[0]] = args[1:5]
        elif code == 0x20:
            reply = bytes([self.amplitude[args[0]]])
        elif code == 0x21:
            reply = self.pw[args[0]]
        elif code == 0xF5:
            reply = bytes([args[0]]) + self.settings[args[0]]
        self.input += bytes([code, 0]) + reply
        return len(data)

    def read(self, size=1):
        out, self.input = self.input[:size], self.input[size:]
        return out

    def flushOutput(self):
        pass

    def flush(self):
        pass


def test_many_hubs_on_python_ports_switching_threads_constantly(capsys):
    # The interpreter switches threads as often as it can: the Python
    # port's methods run in the middle of every exchange.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        hubs = []
        for _ in range(2 * THREADS):
            hub = IlvexHub()
            hub.ser = DevicePort()
            hubs.append(hub)
        rounds = 500
        done, errors = run_threads(hubs, rounds)
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert done == [rounds * 9] * len(hubs)
    with capsys.disabled():
        print(f"\n[threads] python ports: {len(hubs)} threads x {done[0]} exchanges = {sum(done)}")


def test_renderer_and_decoders_from_many_threads(capsys):
    # Pure functions of their arguments: the same record renders the same
    # in every thread, whatever runs in between.
    records = [bytes([0]) + (1700000000 + i).to_bytes(4, "little") + bytes([rid]) + bytes(range(1, 13))
               for i, rid in enumerate([1, 2, 3, 8, 9, 13, 14, 17, 20, 25, 26, 31, 127, 200])]
    hub = IlvexHub()
    expected = [hub._IlvexHub__parseHistory(r) for r in records]
    failures = []
    barrier = threading.Barrier(THREADS * 2)
    renders = [0] * (THREADS * 2)

    def work(index):
        own = IlvexHub()
        barrier.wait()
        for i in range(300):
            for r, e in zip(records, expected):
                if own._IlvexHub__parseHistory(r) != e:
                    failures.append((index, r))
                renders[index] += 1
            if own._IlvexHub__btState(i % 3) != ("Disconnected,", "Advertising,", "Connected,")[i % 3]:
                failures.append((index, i))

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(THREADS * 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_LIMIT)
    finally:
        sys.setswitchinterval(previous)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    with capsys.disabled():
        print(f"\n[threads] renderer: {len(threads)} threads x {renders[0]} records = {sum(renders)}")
