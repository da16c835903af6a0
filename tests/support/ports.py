"""A fake serial port that records every call and serves scripted replies,
and the builders of the replies a device gives."""

import serial


class FakePort:
    """Stands in for serial.Serial.

    Input is one buffer, as on a real port: ``feed`` appends bytes, ``read(n)``
    takes at most n of them (fewer means the read timed out) and leaves the
    rest for the next read. ``replies`` are fed one per ``write``, so a
    scripted device answers each request in turn. Every call is recorded in
    ``calls`` as a tuple (name, *args).
    """

    def __init__(self, replies=(), is_open=True):
        self.calls = []
        self.input = bytearray()
        self.replies = list(replies)
        self.is_open = is_open
        self.port = "/dev/ttyUSB0"
        self.baudrate = 115200
        self.timeout = 3

    # -- test helpers
    def feed(self, data):
        self.input += data

    @property
    def writes(self):
        return [c[1] for c in self.calls if c[0] == "write"]

    @property
    def names(self):
        return [c[0] for c in self.calls]

    def clear(self):
        self.calls.clear()

    # -- the port interface the module uses
    def open(self):
        self.calls.append(("open",))
        self.is_open = True

    def close(self):
        self.calls.append(("close",))
        self.is_open = False

    def isOpen(self):
        self.calls.append(("isOpen",))
        return self.is_open

    def write(self, data):
        self.calls.append(("write", bytes(data)))
        if self.replies:
            self.feed(self.replies.pop(0))
        return len(data)

    def read(self, size=1):
        self.calls.append(("read", size))
        out = bytes(self.input[:size])
        del self.input[:size]
        return out

    def flushOutput(self):
        self.calls.append(("flushOutput",))

    def flush(self):
        self.calls.append(("flush",))


class ReplyPort(FakePort):
    """Reads back one given object, of any type, whatever size is asked for."""

    def __init__(self, reply):
        super().__init__()
        self.reply = reply

    def read(self, size=1):
        self.calls.append(("read", size))
        return self.reply


class StrictFakePort(FakePort):
    """Refuses port operations on a closed port, as pyserial does."""

    def _check(self):
        if not self.is_open:
            raise serial.PortNotOpenError()

    def flushOutput(self):
        super().flushOutput()
        self._check()

    def flush(self):
        super().flush()
        self._check()

    def write(self, data):
        self._check()
        return super().write(data)

    def read(self, size=1):
        self._check()
        return super().read(size)


def epg(code, status=0, data=b""):
    """An EPG reply: echo, status, data."""
    return bytes([code, status]) + data


def frame(letter, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"#!" + letter.encode() + payload + b"$^"
