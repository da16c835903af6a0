"""The documented behaviour in plain Python: what the module must do, written
as a host program would write it.

Two forms share the same checks:
- functions of the bytes a port holds (`model_direct(cmd, size, available)`
  and the others), for the property tests;
- `IlvexHub`, a plain class with the same method names that drives its own
  `self.ser` step by step, for the hostile-input tests: whatever odd objects
  a port or a caller hands it, it asks them exactly what the module must ask
  them, in the same order, with the host's own operators."""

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


class IlvexHub:
    """The methods the hostile-input tests drive, step by step as documented:
    each builds what it sends (frame, command) before it looks up the port
    method or the primitive it hands it to. Private names are mangled as in the module's class (the class is named
    IlvexHub for that), and methods reach each other and the codes through
    `self`, so overrides and rebinding act on both alike. Codes are copied
    from the module's class by the tests (`copy_codes`)."""

    # -- the hub object
    def GetLastError(self):
        for code, text in ERROR_TEXTS:
            if self.lasterror == code:
                return text
        return "None"

    def SetPort(self, port):
        self.ser.port = port
        return True

    # -- the exchange primitives
    def __exchange(self, cmd, size, need):
        """Steps 3 to 9: the checked reply, or None for a bad one."""
        frame = b"#!E" + cmd + b"$^"
        self.ser.write(frame)
        expected = size + 2
        reply = self.ser.read(expected)
        self.ser.flushOutput()
        try:
            checked_reply(cmd, size, expected, reply, need)
        except Bad:
            return None
        self.ser.flush()
        return reply

    def __sendCommandDirect(self, cmd, size):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        reply = self.__exchange(cmd, size, 1)
        return False if reply is None else reply[2:]

    def __sendCommand(self, cmd, size, response):
        self.lasterror = 0
        if not self.ser.isOpen():
            self.lasterror = NOT_OPEN
            return NOT_OPEN
        reply = self.__exchange(cmd, size, 2)
        return False if reply is None else (True if reply[1] == 0 else False)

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


def copy_codes(real_class):
    """The code attributes of the module's class onto the model."""
    for name, value in vars(real_class).items():
        if name.startswith(("EPG_", "VERSION")):
            setattr(IlvexHub, name, value)
