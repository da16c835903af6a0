"""The driver in plain Python: what the module must do, written as a host
program would write it. The tests' oracle and the benchmarks' peer.

Two forms share the same checks:
- functions of the bytes a port holds (`model_direct(cmd, size, available)`
  and the others), for the property tests;
- `IlvexHub`, a plain class with the module's method names that drives its
  own `self.ser` step by step: for the hostile-input tests (whatever odd
  objects a port or a caller hands it, it asks them exactly what the module
  must ask them, in the same order, with the host's own operators) and as
  the plain-Python side of the benchmarks (bench/run.py checks that it
  writes the same bytes and returns the same results as the module before
  timing it against it). It takes the same late-binding steps as the module:
  codes, methods and the port through the object at call time
  (`self.EPG_X`, `self.__sendCommand`, `self.ser.read`), module names (`io`,
  `datetime`, `time_module`) through this module's globals at call time.
  Written the straightforward way, without helpers the module does not
  have, so that its timings are a fair reference."""

import io
import time as time_module
from datetime import datetime

import QuorvelLinkHub

from tests.support.commands_cases import Reader, size_of

VARIABLE = 255  # the size of a reply of variable length
NOT_OPEN = 144


class Bad(Exception):
    """The model's "False on a bad reply"."""


def checked_reply(cmd, size, expected, reply, need):
    """Steps 7 and 8 of the EPG exchange on what the read returned: the reply
    when its length and echo are right, else Bad. Size 255 has no length
    check; a reply too short for what the caller reads next (`need` bytes:
    the echo, or the echo and the status) counts as bad."""
    if size != VARIABLE and len(reply) != expected:
        raise Bad
    if len(reply) < need or reply[0] != cmd[0]:
        raise Bad
    return reply


def epg_reply(cmd, size, available, need=1):
    """The reply checks on the bytes a port holds: the read takes size + 2."""
    return checked_reply(cmd, size, size + 2, available[: size + 2], need)


def model_direct(cmd, size, available):
    try:
        return epg_reply(cmd, size, available)[2:]
    except Bad:
        return False


def model_command(cmd, size, available):
    try:
        reply = epg_reply(cmd, size, available, need=2)
    except Bad:
        return False
    return reply[1] == 0


def model_toggle(cmd, size, available):
    payload = ("#!F" + cmd).encode()
    reply = available[: size + 2]
    if size != VARIABLE and len(reply) != size + 2:
        raise Exception("Error", f"Incorrect Return Size {len(reply)}")
    if len(reply) < 2:
        return False
    if reply[0] != payload[3]:
        raise Exception("Error", f"Incorrect Command Returned {reply[0]}")
    return reply[1] == 0


def model_public(case, available):
    """What a command method of commands_cases gives for whatever the port
    holds: (result, None) or (None, the exception)."""
    size = size_of(case)
    if not isinstance(case, Reader):
        return model_command(case.command, size, available), None
    data = model_direct(case.command, size, available)
    if data is False:
        return None, TypeError()
    if case.command[0] == 0xF5:  # settings reader: data bytes 1 to 4
        value = int.from_bytes(data[1:5], "little")
        return (bool(value) if isinstance(case.value, bool) else value), None
    return int.from_bytes(data, "little"), None


ERROR_TEXTS = [
    (128, "Bad Command"),
    (129, "Bad Parameter"),
    (130, "Parameter Out Of Range"),
    (131, "Command Unable To Be Completed"),
    (132, "Device In Incorrect State"),
    (144, "Serial Connection Not Open"),
    (145, "Bad History Record"),
]
BATTERY_REQUEST = b"#!B00002A19-0000-1000-8000-00805F9B34FB$^"
RECORD_TYPES = {
    1: "Set Stimulation,", 2: "Set Strength,", 3: "Set Coverage,", 4: "Set Rate,", 5: "Set Cycle On,",
    6: "Set Cycle Off,", 7: "Log Reset,", 8: "Set Time,", 9: "Impedance Event,", 10: "Earpiece Change,",
    11: "Set Power Enable,", 12: "Fault,", 13: "System Startup,", 14: "Bluetooth State,",
    15: "Programming State,", 17: "UserTimer,", 20: "Ramp Type,", 21: "Fixed Ramp Up,", 22: "Ramp Down,",
    23: "Lock Time,", 24: "Dim Time,", 25: "Sham Channel,", 26: "Trigger Mode,", 27: "Set Cycle State,",
    28: "Shutdown,", 29: "Sleep,", 30: "Log Trigger,", 31: "Trigger,", 32: "Pulse Negative,",
    118: "Error Notification,", 119: "Sham,", 126: "Earpiece Disconnect,", 127: "User Timer Set,",
}


class IlvexHub:
    """The methods the hostile-input tests drive and the benchmarks time,
    step by step as documented: each builds what it sends (frame, command)
    before it looks up the port method or the primitive it hands it to.
    Private names are mangled as in the module's class (the class is named
    IlvexHub for that), and methods reach each other and the codes through
    `self`, so overrides and rebinding act on both alike. The codes are
    the module's class's own (`copy_codes`, at import)."""

    # -- the hub object
    def GetLastError(self):
        for code, text in ERROR_TEXTS:
            if self.lasterror == code:
                return text
        return "None"

    def SetPort(self, port):
        self.ser.port = port
        return True

    # -- the exchange primitives (steps 3 to 9: the checks of checked_reply, inline)
    def __sendCommandDirect(self, cmd, size):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        frame = b"#!E" + cmd + b"$^"
        self.ser.write(frame)
        expected = size + 2
        reply = self.ser.read(expected)
        self.ser.flushOutput()
        if size != VARIABLE and len(reply) != expected:
            return False
        if len(reply) < 1 or reply[0] != cmd[0]:
            return False
        self.ser.flush()
        return reply[2:]

    def __sendCommand(self, cmd, size, response):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        frame = b"#!E" + cmd + b"$^"
        self.ser.write(frame)
        expected = size + 2
        reply = self.ser.read(expected)
        self.ser.flushOutput()
        if size != VARIABLE and len(reply) != expected:
            return False
        if len(reply) < 2 or reply[0] != cmd[0]:
            return False
        self.ser.flush()
        return True if reply[1] == 0 else False

    def __toggleChannel(self, cmd, size, response):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        payload = ("#!F" + cmd).encode("utf-8")
        frame = payload + b"$^"
        self.ser.write(frame)
        expected = size + 2
        reply = self.ser.read(expected)
        self.ser.flushOutput()
        if size != VARIABLE and len(reply) != expected:
            raise Exception("Error", "Incorrect Return Size " + str(len(reply)))
        if len(reply) < 2:
            return False
        if reply[0] != payload[3]:
            raise Exception("Error", "Incorrect Command Returned " + str(reply[0]))
        self.ser.flush()
        return True if reply[1] == 0 else False

    def __send_command(self, command):
        out = command.encode("utf-8")
        self.ser.write(out)
        return self.ser.read(1).decode("utf-8").strip()

    # -- the hub's own requests
    def __connect(self, serialNumber):
        self.lasterror = 0
        self.ser.flushOutput()
        if not self.ser.isOpen():
            raise Exception("Error", "Serial Port is not open")
        text = "#!A" + serialNumber + "$^"
        answer = self.__send_command(text)
        self.ser.flushOutput()
        return True if answer == "1" else False

    def __disconnect(self):
        self.lasterror = 0
        self.ser.flushOutput()
        if not self.ser.isOpen():
            raise Exception("Error", "Serial Port is not open")
        answer = self.__send_command("#!D$^")
        self.ser.flushOutput()
        return True if answer == "1" else False

    def __readStatus(self):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        self.ser.write(b"#!G$^")
        data = self.ser.read(2)
        self.ser.flushOutput()
        self.ser.flush()
        return data

    def Connect(self, serial):
        return self.__connect(serial)

    def ReadStatus(self):
        return self.__readStatus()

    def ReadBattery(self):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        self.ser.write(BATTERY_REQUEST)
        data = self.ser.read(1)
        self.ser.flushOutput()
        self.ser.flush()
        if len(data) == 0:
            return -1
        return data[0]

    # -- stimulator commands
    def StartStimulation(self, channel):
        cmd = self.EPG_START_STIMULATION + channel.to_bytes(1, "little")
        return self.__sendCommand(cmd, 0, "")

    def SetAmplitude(self, channel, amplitude):
        cmd = self.EPG_SET_AMPLITUDE + channel.to_bytes(1, "little") + amplitude.to_bytes(1, "little")
        return self.__sendCommand(cmd, 0, "")

    def ReadAmplitude(self, channel):
        cmd = self.EPG_READ_AMPLITUDE + channel.to_bytes(1, "little")
        data = self.__sendCommandDirect(cmd, 1)
        return int.from_bytes(data, "little")

    def SetDimTimeMs(self, value):
        return self.__sendCommand(self.EPG_SET_SETTING + self.EPG_SUB_DIM + value.to_bytes(4, "little"), 0, "")

    def ReadLockState(self):
        data = self.__sendCommandDirect(self.EPG_READ_SETTING + self.EPG_SUB_LOCK_TIME, 5)
        return int.from_bytes(data[1:5], "little")

    def GetHistoryEntry(self):
        return self.__sendCommandDirect(self.EPG_READ_AVAILABLE_HISTORY_EVENT, 18)

    def SetSystemCurrentTime(self):
        seconds = int(time_module.time())
        return self.__sendCommand(self.EPG_SET_SYSTEM_TIME + seconds.to_bytes(4, "little"), 0, "")

    def Disconnect(self):
        return self.__disconnect()

    def ConnectSync(self, serial):
        result = self.__connect(serial)
        if result == True:  # noqa: E712 (True, not any true value)
            result = self.SetSystemCurrentTime()
            if result == False:  # noqa: E712
                self.Disconnect()
        return result

    # -- the field decoders ----------------------------------------------------

    def __btState(self, val):
        if val == 0:
            return "Disconnected,"
        if val == 1:
            return "Advertising,"
        return "Connected,"

    def __timerState(self, val):
        if val == 0:
            return "Off,"
        if val == 1:
            return "Running,"
        if val == 2:
            return "Paused,"
        return "Canceling,"

    def __rampMode(self, val, recordId):
        if recordId == 20:
            texts = ("Default,", "Fixed Time,", "Fixed Step,", "Unknown,")
        elif recordId == 25:
            texts = ("Default,", "Inner Sham Enabled,", "Outer Sham Enabled,", "Both Sham Enabled,")
        elif recordId == 26:
            texts = ("Default,", "Inner Trigger Enabled,", "Outer Trigger Enabled,", "Both Triggers Enabled,")
        else:
            return "Unknown,"
        if 0 <= val <= 3:
            return texts[val]
        return "Unknown,"

    def __parseRecordId(self, id, showstamp=True):
        text = RECORD_TYPES.get(id, "Unknown,")
        if showstamp == True:  # noqa: E712
            return "RecordId," + text
        return text

    def __parseSource(self, record):
        value = int.from_bytes(record, "little")
        if value == 0:
            return "Source," + "EPG,"
        if value == 1:
            return "Source," + "BT,"
        return "Source," + "Unknown,"

    def __parseChannel(self, record):
        return "Channel," + str(int.from_bytes(record, "little")) + ","

    def __parseStimulation(self, header, record):
        value = int.from_bytes(record, "little")
        if value == 0:
            return header + "," + "Off,"
        if value == 1:
            return header + "," + "On,"
        return header + "," + "Unknown,"

    def __parseAmplitude(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseCoverage(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseRate(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseCycle(self, header, record):
        return header + "," + str(int.from_bytes(record, "little")) + ","

    def __parseStampValue(self, header, record, showstamp=True):
        date = datetime.fromtimestamp(int.from_bytes(record, "little")).strftime("%m/%d/%Y %I:%M:%S %p")
        if showstamp == True:  # noqa: E712
            return header + "," + date + ","
        return date + ","

    # -- the renderer ------------------------------------------------------------

    def __parseHistory(self, record, showstamp=True):
        self.lasterror = 0
        outputString = ""
        stream = io.BytesIO(record)

        def read_byte():
            return int.from_bytes(stream.read(1), "little")

        def read_int():
            return int.from_bytes(stream.read(4), "little", signed=True)

        def on_off(value):
            return "Off," if value == 0 else "On,"

        stream.read(1)
        outputString += self.__parseStampValue("Timestamp", stream.read(4), showstamp)
        recordId = read_byte()
        outputString += self.__parseRecordId(recordId, showstamp)

        if recordId == 1:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseStimulation("OldValue", stream.read(1))
            outputString += self.__parseStimulation("NewValue", stream.read(1))
            if len(record) == 11:
                outputString += "Strength," + str(read_byte()) + ","
        elif recordId == 2:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseAmplitude("OldValue", stream.read(1))
            outputString += self.__parseAmplitude("NewValue", stream.read(1))
        elif recordId == 3:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseCoverage("OldValue", stream.read(2))
            outputString += self.__parseCoverage("NewValue", stream.read(2))
        elif recordId == 4:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseChannel(stream.read(1))
            outputString += self.__parseRate("OldValue", stream.read(1))
            outputString += self.__parseRate("NewValue", stream.read(1))
        elif recordId == 5 or recordId == 6:
            outputString += self.__parseSource(stream.read(1))
            outputString += self.__parseCycle("OldValue", stream.read(4))
            outputString += self.__parseCycle("NewValue", stream.read(4))
        elif recordId == 8:
            outputString += self.__parseStampValue("OldValue", stream.read(4))
            outputString += self.__parseStampValue("NewValue", stream.read(4))
        elif recordId == 9:
            outputString += self.__parseChannel(stream.read(1))
            outputString += "Impedance," + str(read_int()) + ","
        elif recordId == 10:
            first = read_byte()
            second = read_byte()
            outputString += "Value," + ("Cleared," if first > second else "Shown,")
        elif recordId == 11 or recordId == 118 or recordId == 119:
            outputString += "OldValue," + on_off(read_byte())
            outputString += "NewValue," + on_off(read_byte())
        elif recordId == 12:
            outputString += "Value," + str(read_byte()) + ","
        elif recordId == 13:
            outputString += "Serial," + stream.read(6).decode("utf-8", "ignore") + ","
            outputString += "Firmware," + str(read_byte()) + "." + str(read_byte()) + "." + str(read_byte()) + ","
            outputString += "Hardware," + str(read_byte()) + "." + str(read_byte()) + "." + str(read_byte()) + ","
        elif recordId == 14:
            outputString += "OldValue," + self.__btState(read_byte())
            outputString += "NewValue," + self.__btState(read_byte())
        elif recordId == 15:
            if len(record) == 9:
                outputString += self.__parseChannel(stream.read(1))
            outputString += "OldValue," + on_off(read_byte())
            outputString += "NewValue," + on_off(read_byte())
        elif recordId == 17:
            outputString += self.__parseSource(stream.read(1))
            outputString += "OldValue," + self.__timerState(read_byte())
            outputString += "NewValue," + self.__timerState(read_byte())
        elif recordId == 20 or recordId == 25 or recordId == 26:
            outputString += "OldValue," + self.__rampMode(read_int(), recordId)
            outputString += "NewValue," + self.__rampMode(read_int(), recordId)
        elif recordId in (21, 22, 23, 24):
            outputString += "OldValue," + str(read_int()) + ","
            outputString += "NewValue," + str(read_int()) + ","
        elif recordId == 29 or recordId == 30:
            outputString += "OldValue," + on_off(read_int())
            outputString += "NewValue," + on_off(read_int())
        elif recordId == 31:
            old = read_byte()
            new = read_byte()
            impedanceA = read_int()
            impedanceB = read_int()
            read_byte()
            read_byte()
            if (old & 1) != (new & 1):
                outputString += "OldValue," + ("A On," if old & 1 else "A Off,")
                outputString += "NewValue," + ("A On," if new & 1 else "A Off,")
                outputString += "Impedance," + str(impedanceA) + ","
            if (old & 2) != (new & 2):
                outputString += "OldValue," + ("B On," if old & 2 else "B Off,")
                outputString += "NewValue," + ("B On," if new & 2 else "B Off,")
                outputString += "Impedance," + str(impedanceB) + ","
        elif recordId == 32:
            outputString += "OldValue," + ("Positive Lead," if read_int() == 0 else "Negative Lead,")
            outputString += "NewValue," + ("Positive Lead," if read_int() == 0 else "Negative Lead,")
        elif recordId == 126:
            outputString += self.__parseChannel(stream.read(1))
            first = read_byte()
            second = read_byte()
            outputString += "Value," + ("Cleared," if first > second else "Shown,")
        elif recordId == 127:
            outputString += "Value," + str(read_int()) + ","
        return outputString


def copy_codes(real_class):
    """The code attributes of the module's class onto the model."""
    for name, value in vars(real_class).items():
        if name.startswith(("EPG_", "VERSION")):
            setattr(IlvexHub, name, value)


copy_codes(QuorvelLinkHub.IlvexHub)
