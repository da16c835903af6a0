"""The stimulator command set as the tests see it: for every method, the
arguments of a sample call, the command bytes that call must send inside an
"E" frame, and the data bytes it asks the exchange for."""

from typing import NamedTuple

from tests.support.ports import epg, frame


class Writer(NamedTuple):
    method: str
    args: tuple
    command: bytes
    size: int = 0  # data bytes asked for after echo and status


class Reader(NamedTuple):
    method: str
    args: tuple
    command: bytes
    data: bytes  # the reply's data bytes; their count is the size asked for
    value: object


def sent(command):
    """What the port must see for one command."""
    return frame("E", command)


def good_reply(case, status=0):
    data = case.data if isinstance(case, Reader) else bytes(case.size)
    return epg(case.command[0], status, data)


def size_of(case):
    return len(case.data) if isinstance(case, Reader) else case.size


def call(hub, case, args=None):
    return getattr(hub, case.method)(*(case.args if args is None else args))


# One sample call per method: channel control, session timing, clock,
# history housekeeping and sham.
STIMULATOR_WRITERS = [
    Writer("StartStimulation", (0,), b"\x01\x00"),
    Writer("StartStimulation", (255,), b"\x01\xff"),
    Writer("StopStimulation", (3,), b"\x02\x03"),
    Writer("SetAmplitude", (1, 20), b"\x10\x01\x14"),
    Writer("SetPulseWidth", (2, 300), b"\x11\x02\x2c\x01"),
    Writer("SetPulseWidth", (1, 65535), b"\x11\x01\xff\xff"),
    Writer("SetFrequency", (1, 130), b"\x12\x01\x82"),
    Writer("SetSessionIntervalTimeMs", (1000,), b"\x13\xe8\x03\x00\x00"),
    Writer("SetSessionIntervalBreakMs", (1000,), b"\x14\xe8\x03\x00\x00"),
    Writer("ResetHistoryMarker", (), b"\x04"),
    Writer("ClearHistory", (), b"\x05"),
    Writer("FactoryReset", (), b"\x06"),
    Writer("SetSystemTime", (1752537600,), b"\x15\x00\x9a\x75\x68"),
    Writer("SetSystemTime", (0,), b"\x15\x00\x00\x00\x00"),
    Writer("SetSystemTime", (2**32 - 1,), b"\x15\xff\xff\xff\xff"),
    Writer("ReadHistoryBufferCount", (), b"\x27", size=4),
    Writer("SetSham", (1, 2), b"\xf2\x01\x02"),
]

STIMULATOR_READERS = [
    Reader("ReadAmplitude", (1,), b"\x20\x01", b"\x07", 7),
    Reader("ReadPulseWidth", (1,), b"\x21\x01", b"\x34\x12", 0x1234),
    Reader("ReadFrequency", (2,), b"\x22\x02", b"\x82", 130),
    Reader("ReadStimulationState", (255,), b"\x03\xff", b"\x01", 1),
    Reader("ReadImpedanceValue", (1,), b"\x25\x01", b"\x78\x56\x34\x12", 0x12345678),
    Reader("ReadSessionIntervalTime", (), b"\x23", b"\xe8\x03\x00\x00", 1000),
    Reader("ReadSessionIntervalBreak", (), b"\x24", b"\xff\xff\xff\xff", 2**32 - 1),
    Reader("ReadAvailableHistoryEvent", (), b"\x26", b"\x01\x00\x00\x00", 1),
    Reader("ReadShamMessage", (), b"\xf1", b"\x02\x01", 258),
]

# The settings writers in class order, with their sub-command codes.
SETTINGS = [
    ("SetShamState", 0x0E),
    ("SetBrightness", 0x00),
    ("SetDimTimeMs", 0x01),
    ("SetLongDimTimeMs", 0x02),
    ("SetLockTimeMs", 0x03),
    ("SetGreenLed", 0x05),
    ("SetRedLed", 0x06),
    ("SetAutoDecrement", 0x07),
    ("SetRampDownMs", 0x08),
    ("SetStepType", 0x09),
    ("SetFixedStepMs", 0x0F),
    ("SetFixedTimeMs", 0x11),
    ("SetLinkAmp", 0x10),
    ("SetAmpMax", 0x15),
    ("SetAmpMin", 0x16),
    ("SetTriggerMode", 0x18),
    ("SetTrigger", 0x17),
    ("SetTimerMs", 0x0B),
    ("SetTimerState", 0x0D),
    ("SetCycleState", 0x19),
    ("SetTriggerLog", 0x1A),
]

SETTING_WRITERS = [
    Writer(name, (1000,), bytes([0xF4, sub]) + (1000).to_bytes(4, "little")) for name, sub in SETTINGS
]

SETTING_READERS = [
    Reader("ReadCycleState", (), b"\xf5\x19", b"\x19\x00\x00\x00\x00", False),
    Reader("ReadCycleState", (), b"\xf5\x19", b"\x19\x00\x01\x00\x00", True),
    Reader("ReadLockState", (), b"\xf5\x03", b"\x03\x10\x27\x00\x00", 10000),
    Reader("ReadShamState", (), b"\xf5\x0e", b"\x0e\xff\xff\xff\xff", 2**32 - 1),
]

WRITERS = STIMULATOR_WRITERS + SETTING_WRITERS
READERS = STIMULATOR_READERS + SETTING_READERS
ALL = WRITERS + READERS


def first_per_method(cases):
    seen = {}
    for case in cases:
        seen.setdefault(case.method, case)
    return list(seen.values())


# Parameter byte widths of every method that takes parameters, in
# parameter order.
WIDTHS = {
    "StartStimulation": (1,),
    "StopStimulation": (1,),
    "SetAmplitude": (1, 1),
    "ReadAmplitude": (1,),
    "SetPulseWidth": (1, 2),
    "ReadPulseWidth": (1,),
    "SetFrequency": (1, 1),
    "ReadFrequency": (1,),
    "ReadStimulationState": (1,),
    "ReadImpedanceValue": (1,),
    "SetSystemTime": (4,),
    "SetSessionIntervalTimeMs": (4,),
    "SetSessionIntervalBreakMs": (4,),
    "SetSham": (1, 1),
    **{name: (4,) for name, _ in SETTINGS},
}
