"""Faults on the line, injected by the virtual hub: every kind of bad answer
it can give, a device that vanishes (between exchanges and in the middle of
a read), and a port closed and opened again.

Each fault must give the documented result or the port's own error, must
not hold the caller longer than the reads it makes (a guard fails the test
long before it could hang), and must leave the object usable: after the
bytes the fault left on the line are drained (the module never discards
input itself), a normal exchange succeeds."""

import signal
import termios
import time
import traceback

import pytest
import serial

from quorvel_link.hubsim import find_hubsim

from tests.support.timing import within

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

SERIAL = "123456"
TIMEOUT = 0.3  # the port's read timeout in these tests (the constructor sets 3 s)
TEST_LIMIT = 60  # seconds: far beyond what any test here needs
VERSION = bytes([1, 3, 0, 0x12, 0x01])


# What pyserial raises once the line is gone: its own error from read and
# write, the termios error from flushOutput (tcflush) on a hung-up pty.
PORT_ERRORS = (serial.SerialException, termios.error)


def raised_by_the_port(info):
    """The error reached the caller unchanged from inside pyserial."""
    innermost = traceback.extract_tb(info.value.__traceback__)[-1]
    assert "/serial/" in innermost.filename


def bound(reads):
    """A generous bound for an operation that makes `reads` timed reads."""
    return reads * TIMEOUT + 5


@pytest.fixture
def start(hub_on_hubsim):
    """start(*options, link=False, timeout=TIMEOUT) -> (hub, sim), the whole
    test within TEST_LIMIT."""

    def start(*options, link=False, timeout=TIMEOUT):
        return hub_on_hubsim(*options, link=link, timeout=timeout)

    with within(TEST_LIMIT, "the test"):
        yield start


def drain(hub, expected):
    """The bytes a fault left in the input are exactly `expected`; reads them."""
    left = hub.ser.read(len(expected)) if expected else b""
    hub.ser.timeout = 0.05
    try:
        left += hub.ser.read(1000)
    finally:
        hub.ser.timeout = TIMEOUT
    assert left == expected


def usable(hub):
    """A normal exchange of each kind succeeds."""
    assert hub.Connect(SERIAL) is True
    assert hub.SetAmplitude(1, 7) is True
    assert hub.ReadAmplitude(1) == 7
    assert hub.ReadSerial() == SERIAL
    assert hub.lasterror == 0


def set_then_read(hub):
    assert hub.SetAmplitude(1, 9) is True
    return hub.ReadAmplitude(1)


def set_then_read_setting(hub):
    assert hub.SetLockTimeMs(1234) is True
    return hub.ReadLockState()


# What each faulty operation does, and its result on a sound line.
ACTIONS = {
    "SetAmplitude": (lambda hub: hub.SetAmplitude(1, 4), True, 1),
    "ReadAmplitude": (set_then_read, 9, 1),
    "ReadLockState": (set_then_read_setting, 1234, 1),
    "SetDimTimeMs": (lambda hub: hub.SetDimTimeMs(1000), True, 1),
    "ReadHistoryEntry": (lambda hub: hub.ReadHistoryEntry().startswith("Timestamp,"), True, 1),
    "ReadSystemTime": (lambda hub: hub.ReadSystemTime().startswith("Timestamp,"), True, 1),
    "Connect": (lambda hub: hub.Connect(SERIAL), True, 1),
    "Disconnect": (lambda hub: hub.Disconnect(), True, 1),
    "ReadSerial": (lambda hub: hub.ReadSerial(), SERIAL, 1),
    "ReadManufacturer": (lambda hub: hub.ReadManufacturer(), "Ilvex Medic", 1),
    "ReadBattery": (lambda hub: hub.ReadBattery(), 87, 1),
    "ReadStatus": (lambda hub: hub.ReadStatus(), b"\x01\x3a", 1),
    "ReadKey": (lambda hub: hub.ReadKey(), b"ILVEX-HUB-KEY-0000001", 1),
    "ReadHubVersion": (lambda hub: hub.ReadHubVersion(), VERSION, 2),
    "__key": (lambda hub: len(hub._IlvexHub__key()), 20, 1),  # 20 of 100: waits out the timeout
}

# (fault, operation, result or exception, bytes left in the input afterwards)
FAULTS = [
    # silent: nothing comes back within the timeout
    ("silent:0x10@1", "SetAmplitude", False, b""),
    ("silent:0x20@1", "ReadAmplitude", TypeError, b""),
    ("silent:0xF5@1", "ReadLockState", TypeError, b""),
    ("silent:0x26@1", "ReadHistoryEntry", TypeError, b""),
    ("silent:A@1", "Connect", False, b""),
    ("silent:D@1", "Disconnect", False, b""),
    ("silent:B@1", "ReadSerial", "", b""),
    ("silent:B@1", "ReadBattery", -1, b""),
    ("silent:G@1", "ReadStatus", b"", b""),
    ("silent:H@1", "ReadKey", b"", b""),
    ("silent:V@1", "ReadHubVersion", b"", b""),
    ("silent:key@1", "__key", 0, b""),
    # wrong echo: the lowest bit of the first byte flipped
    ("wrong-echo:0x10@1", "SetAmplitude", False, b""),
    ("wrong-echo:0x20@1", "ReadAmplitude", TypeError, b""),
    ("wrong-echo:0xF5@1", "ReadLockState", TypeError, b""),
    ("wrong-echo:0x29@1", "ReadSystemTime", TypeError, b""),
    ("wrong-echo:A@1", "Connect", False, b""),  # "1" became "0"
    ("wrong-echo:V@1", "ReadHubVersion", VERSION, b""),  # the dropped answer byte
    # short: the last byte(s) left off
    ("short:0x10@1", "SetAmplitude", False, b""),
    ("short:0x20@1", "ReadAmplitude", TypeError, b""),
    ("short:0x26@1", "ReadHistoryEntry", TypeError, b""),
    ("short:B@1", "ReadSerial", SERIAL[:5], b""),
    ("short=3:B@1", "ReadManufacturer", "Ilvex Me", b""),
    ("short:B@1", "ReadBattery", -1, b""),
    ("short:G@1", "ReadStatus", b"\x01", b""),
    ("short:H@1", "ReadKey", b"ILVEX-HUB-KEY-000000", b""),
    ("short:V@1", "ReadHubVersion", VERSION[:4], b""),
    # extra: bytes after the answer wait for the next exchange
    ("extra:0x10@1", "SetAmplitude", True, b"*"),
    ("extra=2:B@1", "ReadSerial", SERIAL, b"**"),
    ("extra:A@1", "Connect", True, b"*"),
    # status: a non-zero status byte fails writers; readers ignore it
    ("status=5:0x10@1", "SetAmplitude", False, b""),
    ("status=0x82:0xF4@1", "SetDimTimeMs", False, b""),
    ("status=5:0x20@1", "ReadAmplitude", 9, b""),
    ("status=5:0xF5@1", "ReadLockState", 1234, b""),
    # late: after the timeout the answer arrives and waits in the input
    ("late=600:0x10@1", "SetAmplitude", False, b"\x10\x00"),
    ("late=600:0x20@1", "ReadAmplitude", TypeError, b"\x20\x00\x09"),
    ("late=600:A@1", "Connect", False, b"1"),
    ("late=600:B@1", "ReadSerial", "", SERIAL.encode()),
    # ... and within the timeout it is just slow
    ("late=100:0x20@1", "ReadAmplitude", 9, b""),
    ("late=100:V@1", "ReadHubVersion", VERSION, b""),
    # bad UTF-8: the first byte replaced by 0xFF
    ("bad-utf8:A@1", "Connect", UnicodeDecodeError, b""),
    ("bad-utf8:D@1", "Disconnect", UnicodeDecodeError, b""),
    ("bad-utf8:B@1", "ReadSerial", UnicodeDecodeError, b""),
    ("bad-utf8:B@1", "ReadBattery", 255, b""),  # a number, not text
    ("bad-utf8:V@1", "ReadHubVersion", UnicodeDecodeError, VERSION),  # the read stops at the answer byte
    ("bad-utf8:0x20@1", "ReadAmplitude", TypeError, b""),  # echo 0xFF
    ("bad-utf8:G@1", "ReadStatus", b"\xff\x3a", b""),
]


@pytest.mark.parametrize("fault, operation, expected, left", FAULTS,
                         ids=[f"{f}-{op}" for f, op, _, _ in FAULTS])
def test_a_fault(start, fault, operation, expected, left):
    hub, sim = start("--connected", "--records", "5", "--fault", fault)
    act, normal, reads = ACTIONS[operation]
    hub.lasterror = 144
    with within(bound(reads), operation):
        if isinstance(expected, type):
            with pytest.raises(expected):
                act(hub)
        else:
            result = act(hub)
            assert result == expected and type(result) is type(expected)
    # Cleared by the exchange, nothing else stored; the version request
    # leaves it alone.
    assert hub.lasterror == (144 if operation == "ReadHubVersion" else 0)
    if fault.startswith("late=600"):
        time.sleep(0.6)
    drain(hub, left)
    # The fault was for the first request only: the same operation now works.
    with within(bound(reads), operation):
        assert act(hub) == normal
    usable(hub)


def test_every_fault_kind_is_exercised():
    kinds = {fault.split(":")[0].split("=")[0] for fault, *_ in FAULTS}
    assert kinds == {"silent", "wrong-echo", "short", "extra", "status", "late", "bad-utf8"}


def test_a_late_answer_left_unread_shifts_the_next_exchange(start):
    # Documented: no operation discards input. The next request of the same
    # kind reads the late answer at once, as if it were its own.
    hub, sim = start("--connected", "--fault", "late=600:0x10@1")
    assert hub.SetAmplitude(1, 4) is False
    time.sleep(0.6)
    assert hub.SetAmplitude(1, 5) is True  # the late 10 00
    # Its own answer follows, unless the flushOutput after that immediate
    # read discarded the request before the device had taken it.
    time.sleep(0.1)
    hub.ser.timeout = 0.05
    assert hub.ser.read(100) in (b"", b"\x10\x00")
    hub.ser.timeout = TIMEOUT
    usable(hub)


# -- the device vanishes ---------------------------------------------------------

DROPPED = ["SetAmplitude", "ReadAmplitude", "ReadLockState", "Connect", "ReadSerial", "ReadBattery",
           "ReadStatus", "ReadHubVersion", "ReadHistoryEntry"]


def reopen(hub, sim, link):
    """The host's way back: close, wait for the device, open by the link."""
    hub.Close()
    sim.next_port(timeout=5)
    hub.SetPort(link)
    hub.Open()
    hub.ser.timeout = TIMEOUT


@pytest.mark.parametrize("operation", DROPPED)
def test_the_device_vanishing_between_exchanges(start, tmp_path, operation):
    hub, sim = start("--connected", "--records", "5", "--drop-after", "1", "--reappear-ms", "200", link=True)
    assert hub.SetAmplitude(1, 9) is True  # the one request answered
    time.sleep(0.2)  # the line is gone
    act, normal, reads = ACTIONS[operation]
    with within(bound(reads), operation):
        with pytest.raises(PORT_ERRORS) as info:
            act(hub)
    raised_by_the_port(info)
    reopen(hub, sim, str(tmp_path / "hub"))
    assert act(hub) == normal
    usable(hub)


# (fault that makes the answer short, so that the read waits, and the operation)
MID_READ = [
    ("short:0x20@1", "ReadAmplitude"),
    ("short:0x26@1", "ReadHistoryEntry"),
    ("short:B@1", "ReadSerial"),
    ("short:V@1", "ReadHubVersion"),
    (None, "__key"),  # 20 bytes of the 100 asked for
]


@pytest.mark.parametrize("fault, operation", MID_READ, ids=[op for _, op in MID_READ])
def test_the_line_dropped_in_the_middle_of_a_read(start, tmp_path, fault, operation):
    # The one request is answered short; the host is still waiting for the
    # rest (a 3 s timeout) when the device hangs up: the port's own error.
    options = ("--connected", "--records", "5", "--drop-after", "1", "--reappear-ms", "200")
    if fault:
        options += ("--fault", fault)
    hub, sim = start(*options, link=True, timeout=3)
    act, normal, reads = ACTIONS[operation]
    if operation == "ReadAmplitude":
        act = lambda hub: hub.ReadAmplitude(1)  # noqa: E731 - one request only
    with within(3 * reads + 5, operation):
        with pytest.raises(serial.SerialException) as info:
            act(hub)
    raised_by_the_port(info)
    reopen(hub, sim, str(tmp_path / "hub"))
    assert ACTIONS[operation][0](hub) == normal
    usable(hub)


# -- the port closed and opened again ----------------------------------------------

# (operation, result or exception on the closed port, lasterror afterwards)
CLOSED = [
    (lambda hub: hub.SetAmplitude(1, 4), 144, 144),
    (lambda hub: hub.ReadAmplitude(1), TypeError, 144),
    (lambda hub: hub.ReadLockState(), TypeError, 144),
    (lambda hub: hub.ReadSystemTime(), TypeError, 144),
    (lambda hub: hub.ReadHistoryEntry(), TypeError, 0),  # the renderer clears it
    (lambda hub: hub.GetHistoryEntry(), 144, 144),
    (lambda hub: hub.ReadSerial(), 144, 144),
    (lambda hub: hub.ReadBattery(), 144, 144),
    (lambda hub: hub.ReadStatus(), 144, 144),
    (lambda hub: hub.ReadKey(), 144, 144),
    (lambda hub: hub.ConnectSync(SERIAL), serial.PortNotOpenError, 0),  # flushOutput comes first
    (lambda hub: hub.Disconnect(), serial.PortNotOpenError, 0),
    (lambda hub: hub.ReadHubVersion(), Exception, 7),  # leaves lasterror alone
]


def test_the_port_closed_and_opened_again(start):
    hub, sim = start("--connected")
    assert hub.SetAmplitude(1, 9) is True
    hub.Close()
    for act, expected, code in CLOSED:
        hub.lasterror = 7
        if isinstance(expected, type):
            with pytest.raises(expected) as info:
                act(hub)
            if expected is Exception:
                assert type(info.value) is Exception
                assert info.value.args == ("Error", "Serial Port is not open")
        else:
            result = act(hub)
            assert result == expected and type(result) is int
        assert hub.lasterror == code
    hub.Open()
    hub.ser.timeout = TIMEOUT
    assert hub.ReadAmplitude(1) == 9
    usable(hub)


def test_an_answer_that_arrives_while_the_port_is_closed_is_gone_when_it_opens(start):
    hub, sim = start("--connected", "--fault", "late=500:0x10@1")
    assert hub.SetAmplitude(1, 4) is False
    hub.Close()
    time.sleep(0.6)  # the late answer reaches the closed port
    hub.Open()  # pyserial discards what waited
    hub.ser.timeout = TIMEOUT
    drain(hub, b"")
    assert hub.SetAmplitude(1, 5) is True
    assert hub.ReadAmplitude(1) == 5
    usable(hub)


def test_a_port_that_cannot_be_opened(start, tmp_path):
    hub, sim = start("--connected")
    hub.Close()
    hub.lasterror = 7
    assert hub.SetPort(str(tmp_path / "no-such-device")) is True
    with pytest.raises(serial.SerialException):
        hub.Open()
    assert hub.lasterror == 7
    assert hub.SetAmplitude(1, 4) == 144  # still closed, and says so
    hub.SetPort(sim.port)
    hub.Open()
    hub.ser.timeout = TIMEOUT
    usable(hub)
