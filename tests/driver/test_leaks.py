"""Nothing leaks: every family of methods, called many times, leaves the
interpreter's count of allocated memory blocks where it was, and a long mixed
run leaves the process's resident memory (the C++ heap included) flat.

The block count is the interpreter's own (sys.getallocatedblocks), so it is
exact for objects but says nothing under PYTHONMALLOC=malloc (the sanitizer
and valgrind runs): those checks are skipped there, by detecting it."""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from QuorvelLinkHub import IlvexHub

from tests.support import ROOT

CALLS = 2000
WARM_UP = 200

PYMALLOC = os.environ.get("PYTHONMALLOC", "pymalloc") in ("pymalloc", "pymalloc_debug", "debug", "") and (
    sys.getallocatedblocks() > 0)
needs_pymalloc = pytest.mark.skipif(not PYMALLOC, reason="block counts need pymalloc (PYTHONMALLOC=malloc here)")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ


class LeanPort:
    """A port that records nothing and answers every request itself: an EPG
    frame with its echo, a zero status and zero data bytes; a characteristic
    with ASCII digits; the one-character requests with "1". `silent` answers
    nothing; `is_open` False makes it a closed port."""

    def __init__(self, is_open=True, silent=False, script=None):
        self.is_open = is_open
        self.silent = silent
        self.script = script  # request bytes -> answer bytes, when given
        self.echo = None
        self.pending = b""
        self.port, self.baudrate, self.timeout = "/dev/lean", 115200, 3

    def isOpen(self):
        return self.is_open

    def write(self, data):
        if self.silent:
            return len(data)
        if self.script is not None:
            self.pending = self.script(bytes(data))
        elif data[:3] in (b"#!E", b"#!F"):
            self.echo = data[3]
            self.pending = None  # sized at the read
        elif data[:3] == b"#!B":
            self.pending = b"12345678901"
        elif data == b"#!V$^":
            self.pending = b"1\x01\x03\x00\x12\x01"
        else:
            self.pending = b"1" * 30
        return len(data)

    def read(self, size=1):
        if self.pending is None:
            self.pending = bytes([self.echo, 0]) + bytes(size - 2)
        out, self.pending = self.pending[:size], self.pending[size:]
        return out

    def flushOutput(self):
        pass

    def flush(self):
        pass


class Discard:
    """A standard output that keeps nothing (SaveHistory prints)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def hub_on(port):
    hub = IlvexHub()
    hub.ser = port
    return hub


def raising(call, *errors):
    def run():
        try:
            call()
        except errors:
            pass

    return run


def settle():
    """Empties what the interpreter holds on to between calls: garbage and
    free lists (a full collection) and the type attribute cache, which keeps
    a strong reference to the last name looked up in each of its slots (the
    host's datetime looks "strftime" up by a new string on every call, so
    without this the count creeps up by a few hundred blocks and stops)."""
    getattr(sys, "_clear_internal_caches", sys._clear_type_cache)()  # its name since 3.13
    gc.collect()


def windows(run, calls=CALLS, count=2, warm_up=WARM_UP):
    """Allocated blocks gained in each of `count` windows of `calls` calls.

    The collector's automatic runs are off meanwhile; each window starts
    and ends settled, so the count is exact."""
    grown = [0] * count
    gc.disable()
    try:
        for _ in range(warm_up):
            run()
        for i in range(count):
            settle()
            before = sys.getallocatedblocks()
            for _ in range(calls):
                run()
            settle()
            grown[i] = sys.getallocatedblocks() - before
        return grown
    finally:
        gc.enable()


def net_growth(run, calls=CALLS):
    """Blocks gained in each window beyond what the measurement itself
    costs (the same windows around a call of nothing)."""
    cost = windows(lambda: None, calls)
    return [g - c for g, c in zip(windows(run, calls), cost)]


# -- the families -------------------------------------------------------------------

RECORDS = [
    bytes([0]) + (1700000000 + i).to_bytes(4, "little") + bytes([rid]) + bytes(range(1, 13))
    for i, rid in enumerate([*range(0, 34), 118, 119, 126, 127])
] + [b"", b"\x00\x01", bytes(9), bytes(11), b"\x00" * 5 + b"\x0d" + b"\xff\xc3" * 6]


def writers():
    hub = hub_on(LeanPort())
    return [
        lambda: hub.SetAmplitude(1, 20),
        lambda: hub.SetPulseWidth(2, 300),
        lambda: hub.SetSystemTime(1752537600),
        lambda: hub.SetSystemCurrentTime(),
        lambda: hub.SetDimTimeMs(1000),
        lambda: hub.SetSham(1, 2),
        lambda: hub.ResetHistoryMarker(),
        lambda: hub.ReadHistoryBufferCount(),
        lambda: hub._IlvexHub__toggleChannel("A", 0, ""),
    ]


def readers():
    hub = hub_on(LeanPort())
    return [
        lambda: hub.ReadAmplitude(1),
        lambda: hub.ReadImpedanceValue(2),
        lambda: hub.ReadSessionIntervalTime(),
        lambda: hub.ReadShamMessage(),
        lambda: hub.ReadLockState(),
        lambda: hub.ReadCycleState(),
        lambda: hub.ReadSystemTime(),
        lambda: hub.ReadHistoryEntry(),
        lambda: hub.GetHistoryEntry(),
        lambda: hub._IlvexHub__sendCommandDirect(b"\x26", 255),
    ]


def hub_requests():
    hub = hub_on(LeanPort())
    return [
        lambda: hub.Connect("123456"),
        lambda: hub.ConnectSync("123456"),
        lambda: hub.Disconnect(),
        lambda: hub.WriteKey("KEY"),
        lambda: hub.ReadSerial(),
        lambda: hub.ReadManufacturer(),
        lambda: hub.ReadBattery(),
        lambda: hub.ReadStatus(),
        lambda: hub.ReadKey(),
        lambda: hub.ReadHubVersion(),
        lambda: hub._IlvexHub__key(),
        lambda: hub.GetLastError(),
        lambda: hub.SetPort("/dev/lean"),
        lambda: hub.ReadAPIVersion(),
    ]


def objects():
    """Hub objects and the method objects' own surface."""
    hub = hub_on(LeanPort())
    method = IlvexHub.SetAmplitude
    return [
        lambda: IlvexHub(),  # with its (closed) serial.Serial
        lambda: hub.SetAmplitude,  # a bound method
        lambda: IlvexHub.SetAmplitude(hub, 1, 2),  # through the class
        lambda: (method.__name__, method.__qualname__, method.__module__, method.__text_signature__),
        lambda: repr(method),
        lambda: method.__reduce__(),
        lambda: vars(method),
    ]


def failing_readers():
    silent = hub_on(LeanPort(silent=True))
    closed = hub_on(LeanPort(is_open=False))
    return [
        raising(lambda: silent.ReadAmplitude(1), TypeError),
        raising(lambda: silent.ReadLockState(), TypeError),  # "'bool' object is unsliceable"
        raising(lambda: silent.ReadSystemTime(), TypeError),
        raising(lambda: silent.ReadHistoryEntry(), TypeError),
        raising(lambda: closed.ReadShamState(), TypeError),
        raising(lambda: closed.ReadImpedanceValue(1), TypeError),
        lambda: closed.SetAmplitude(1, 2),  # 144
        lambda: closed.ReadSerial(),  # 144
        lambda: silent.SetAmplitude(1, 2),  # False
        lambda: silent.ReadSerial(),  # ""
        lambda: silent.ReadBattery(),  # -1
        raising(lambda: closed.Connect("1"), Exception),  # Exception("Error", ...)
        raising(lambda: closed.ReadHubVersion(), Exception),
        raising(lambda: silent._IlvexHub__toggleChannel("A", 0, ""), Exception),
        raising(lambda: hub_on(LeanPort(script=lambda r: b"\xff"))._IlvexHub__connect("1"), UnicodeDecodeError),
    ]


def decoders():
    hub = hub_on(LeanPort())
    return [
        lambda: hub._IlvexHub__btState(2),
        lambda: hub._IlvexHub__timerState(7),
        lambda: hub._IlvexHub__rampMode(3, 25),
        lambda: hub._IlvexHub__rampMode(2**70, 20),
        lambda: hub._IlvexHub__parseStamp(b"\x01\x02"),
        lambda: hub._IlvexHub__parseStamp(bytes(range(1, 20))),  # more than 64 bits
        lambda: hub._IlvexHub__parseRecordId(16, True),
        lambda: hub._IlvexHub__parseRecordId(1.0, 1),
        lambda: hub._IlvexHub__parseSource(b"\x02"),
        lambda: hub._IlvexHub__parseChannel(b""),
        lambda: hub._IlvexHub__parseStimulation("OldValue", b"\x01"),
        lambda: hub._IlvexHub__parseAmplitude("clé", b"\x05"),  # not ASCII: the host's `+`
        lambda: hub._IlvexHub__parseCoverage("NewValue", bytearray(b"\x01\x02")),
        lambda: hub._IlvexHub__parseRate("NewValue", b"\x82"),
        lambda: hub._IlvexHub__parseCycle("NewValue", b"\xff" * 4),
        lambda: hub._IlvexHub__parseStampValue("Timestamp", b"\x00\xf1\x53\x65"),
        lambda: hub._IlvexHub__parseStampValue("Timestamp", b"\x00\xf1\x53\x65", False),
        raising(lambda: hub._IlvexHub__parseSource(False), TypeError),
        raising(lambda: hub._IlvexHub__parseStampValue("Timestamp", b"\xff" * 9), OverflowError, ValueError,
                OSError),
    ]


def renderer():
    hub = hub_on(LeanPort())
    calls = [lambda r=r: hub._IlvexHub__parseHistory(r) for r in RECORDS]
    calls += [lambda r=r: hub._IlvexHub__parseHistory(r, False) for r in RECORDS[:8]]
    calls += [raising(lambda: hub._IlvexHub__parseHistory(144), TypeError)]
    return calls


def export(tmp_path):
    """SaveHistory against a scripted device: a reset, four records, silence."""
    records = RECORDS[1:5]

    def device(request):
        if request == b"#!E\x04$^":
            device.left = list(records)
            return b"\x04\x00"
        if request == b"#!E\x26$^":
            return b"\x26\x00" + device.left.pop(0) if device.left else b""
        return b""

    device.left = []
    hub = hub_on(LeanPort(script=device))
    out = str(tmp_path / "history.csv")
    missing = str(tmp_path / "missing" / "history.csv")
    return [
        lambda: hub.SaveHistory(out, "All"),
        lambda: hub.SaveHistory(out, "01012000", "12312100"),
        lambda: hub.SaveHistory(out, "Today"),  # nothing in range
        lambda: hub.SaveHistory(missing, "All"),  # "Failed to write to file: ..."
        lambda: hub.SaveHistory(out, "13012024", "01012024"),  # "Date format must be mmddyyyy."
        lambda: hub.SaveHistory(out, "all"),  # "Invalid date arguments."
        lambda: hub.SaveHistory(out),  # the usage text
        raising(lambda: hub_on(LeanPort(is_open=False)).SaveHistory(out, "All"), TypeError),
    ]


def argument_errors():
    hub = hub_on(LeanPort())
    return [
        raising(lambda: hub.SetAmplitude(1), TypeError),
        raising(lambda: hub.SetAmplitude(1, 2, 3), TypeError),
        raising(lambda: hub.SetAmplitude(1, 2, volume=3), TypeError),
        raising(lambda: hub.SetAmplitude(1, channel=1), TypeError),
        raising(lambda: IlvexHub.SetPort(hub, **{"port": 1, "x": 2}), TypeError),
        raising(lambda: IlvexHub.SaveHistory(hub, "x", filename="y"), TypeError),
        raising(lambda: hub._IlvexHub__parseHistory(b"", True, 1, 2), TypeError),
        raising(lambda: hub.SetAmplitude(1, 300), OverflowError),
        raising(lambda: hub.SetPulseWidth(-1, 2), OverflowError),
        raising(lambda: hub.SetDimTimeMs(2**32), OverflowError),
        raising(lambda: hub.StartStimulation(1.5), AttributeError),
        raising(lambda: hub.SetSystemTime(None), AttributeError),
        raising(lambda: hub.Connect(5), TypeError),
    ]


class FailingPort(LeanPort):
    """Raises from one port operation."""

    def __init__(self, failing):
        super().__init__()
        self.failing = failing

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "failing"):
            raise OSError(name)
        return object.__getattribute__(self, name)


def traceback_failures():
    """Errors that pass through one or several methods, each adding its
    traceback entry."""
    calls = []
    for step in ["isOpen", "write", "read", "flushOutput", "flush"]:
        hub = hub_on(FailingPort(step))
        calls += [
            raising(lambda hub=hub: hub.SetAmplitude(1, 2), OSError),
            raising(lambda hub=hub: hub.ReadLockState(), OSError),
            raising(lambda hub=hub: hub.ConnectSync("1"), OSError),  # ConnectSync, __connect
            raising(lambda hub=hub: hub.ReadHistoryEntry(), OSError),
        ]
    return calls


FAMILIES = {
    "writers": writers,
    "readers": readers,
    "hub requests": hub_requests,
    "objects": objects,
    "failing readers": failing_readers,
    "decoders": decoders,
    "renderer": renderer,
    "argument errors": argument_errors,
    "traceback-adding failures": traceback_failures,
}


def every(calls):
    def run():
        for call in calls:
            call()

    return run


def growth_of(family, folder):
    """The family's net growth, measured in this process."""
    if family == "export":
        sys.stdout = Discard()
        return net_growth(every(export(Path(folder))), calls=CALLS // 4)  # file writes: fewer rounds
    return net_growth(every(FAMILIES[family]()))


def measured_alone(family, folder):
    """growth_of(family) in an interpreter of its own (this one's options and
    environment) where nothing else runs. The block count is the whole
    process's: in a worker of a parallel run a thread of the test runner's
    own allocates while it talks to the other processes."""
    code = ("import json, sys\n"
            "from tests.driver.test_leaks import growth_of\n"
            f"print(json.dumps(growth_of({family!r}, {str(folder)!r})), file=sys.__stdout__)\n")
    done = subprocess.run([sys.executable, *subprocess._args_from_interpreter_flags(), "-c", code],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@needs_pymalloc
@pytest.mark.parametrize("family", [*FAMILIES, "export"])
def test_no_growth_per_family(family, tmp_path, capsys):
    grown = measured_alone(family, tmp_path)
    with capsys.disabled():
        print(f"\n[leaks] {family}: {CALLS if family != 'export' else CALLS // 4} rounds, "
              f"blocks grown per window: {grown}")
    assert grown == [0, 0]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_resident_memory_stays_flat_over_a_long_run(capsys):
    # Every family except the export, round after round: a leak of even a few
    # bytes per call in the C++ code would show as megabytes here.
    calls = [call for make in FAMILIES.values() for call in make()]
    run = every(calls)
    for _ in range(300):
        run()
    gc.collect()
    before = resident_bytes()
    rounds = 1500
    for _ in range(rounds):
        run()
    gc.collect()
    grown = resident_bytes() - before
    total = rounds * len(calls)
    with capsys.disabled():
        print(f"\n[leaks] resident memory: {total} calls, {grown} bytes grown ({grown / total:.3f} per call)")
    assert grown < 128 << 10  # 32 pages: well under a byte a call
