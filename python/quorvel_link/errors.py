"""The errors of the session layer.

Every error is a :class:`StimulatorError` and carries ``operation``, the
name of the public method that failed (``"set_amplitude"``, ``"history"``,
...). Its message starts with that name and says what happened and, where
there is something to do, what to do::

    try:
        stim.set_amplitude(1, 300)
    except ArgumentError as e:
        print(e.parameter)   # "value"
        print(e)             # set_amplitude: value must be an integer 0-255 ...

The kinds, one per way an exchange with the hub can end:

==================== =====================================================
PortError            the port is not open, cannot be opened, or failed
NoAnswerError        nothing came back within the read timeout
BadAnswerError       an answer of the wrong length or with the wrong echo
RefusedError         the stimulator answered with a non-zero status
WrongSerialError     the hub did not connect to that serial number
ArgumentError        an argument out of range (nothing was sent)
SafetyLimitError     an amplitude above the session's ceiling
StopFailedError      stimulation could not be stopped on a channel
IncompleteHistoryError  a history read that did not end cleanly
GuardianError        the guardian process could not be started, or died
BoundStoppedError    a duration, the watchdog or a stop from outside stopped it
==================== =====================================================
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .records import HistoryRecord

__all__ = [
    "StimulatorError", "PortError", "NoAnswerError", "BadAnswerError", "RefusedError",
    "WrongSerialError", "ArgumentError", "SafetyLimitError", "StopFailedError",
    "IncompleteHistoryError", "GuardianError", "BoundStoppedError", "GuardianWarning",
]


class StimulatorError(Exception):
    """Base of every error of the session layer.

    ``operation`` is the public method that failed; ``message`` the text
    after the "operation: " prefix of ``str(error)``."""

    operation: str
    message: str

    def __init__(self, operation: str, message: str) -> None:
        super().__init__(f"{operation}: {message}")
        self.operation = operation
        self.message = message

    def __reduce__(self) -> tuple[object, ...]:
        # Rebuilt as the base kind with the same text: the subclasses'
        # constructors take other arguments.
        return (_rebuild, (type(self), self.operation, self.message, dict(vars(self))))


def _rebuild(kind: type[StimulatorError], operation: str, message: str,
             state: dict[str, object]) -> StimulatorError:
    error = kind.__new__(kind)
    StimulatorError.__init__(error, operation, message)
    vars(error).update(state)
    return error


class PortError(StimulatorError):
    """The serial port is not open, cannot be opened, or failed (the line
    dropped). A pyserial error that caused it is the ``__cause__``.
    ``port`` is the device name."""

    port: str

    def __init__(self, operation: str, message: str, port: str = "") -> None:
        super().__init__(operation, message)
        self.port = port


class NoAnswerError(StimulatorError):
    """Nothing came back from the hub within the read timeout
    (``timeout``, in seconds, also in the message)."""

    timeout: float

    def __init__(self, operation: str, timeout: float, what: str = "") -> None:
        about = f" ({what})" if what else ""
        super().__init__(operation, f"no answer from the hub within {timeout:g} s{about}; "
                                    f"check that the stimulator is in reach and switched on "
                                    f"(a slow link needs a longer timeout)")
        self.timeout = timeout


class BadAnswerError(StimulatorError):
    """The hub answered, but with the wrong length or the wrong echo byte.
    ``received`` holds the bytes that came back."""

    received: bytes

    def __init__(self, operation: str, message: str, received: bytes = b"") -> None:
        shown = received.hex(" ") if received else "nothing"
        super().__init__(operation, f"{message} (received: {shown})")
        self.received = bytes(received)


class RefusedError(StimulatorError):
    """The stimulator answered with a non-zero status byte: it did not do
    what was asked. ``status`` is that byte, ``text`` the module's text for
    it (``GetLastError``'s wording; "None" for a code it has no text for)."""

    status: int
    text: str

    def __init__(self, operation: str, status: int, text: str, what: str = "") -> None:
        about = f" {what}" if what else ""
        hint = _REFUSAL_HINTS.get(status, "")
        super().__init__(operation, f"the stimulator refused{about}: status 0x{status:02X} ({text})"
                                    + (f"; {hint}" if hint else ""))
        self.status = status
        self.text = text


# What a status means for the session, where it says more than its text.
_REFUSAL_HINTS = {
    0x84: "the hub is not connected to the stimulator (the link was lost, or another program told "
          "the hub to disconnect); call reconnect()",
}


class WrongSerialError(StimulatorError):
    """The hub did not connect to the stimulator with serial number
    ``serial`` (none of that number in reach, or a typing error)."""

    serial: str

    def __init__(self, operation: str, serial: str) -> None:
        super().__init__(operation, f"the hub did not connect to stimulator {serial!r}: check the "
                                    f"serial number and that the stimulator is switched on and in reach")
        self.serial = serial


class ArgumentError(StimulatorError, ValueError):
    """An argument that is not allowed; found before anything was sent.
    ``parameter`` names it; the message gives the allowed range."""

    parameter: str

    def __init__(self, operation: str, parameter: str, message: str,
                 ending: str = "; nothing was sent") -> None:
        super().__init__(operation, f"{parameter} {message}{ending}")
        self.parameter = parameter


class SafetyLimitError(ArgumentError):
    """An amplitude above the ceiling the session was opened with
    (``limit``): a set-point (nothing was sent), the amplitude of a channel
    that was to be started (it was not), or of one found stimulating when
    the session opened (it was stopped). ``value`` is the amplitude,
    ``channel`` the channel whose amplitude it is (None for a set-point)."""

    limit: int
    value: int
    channel: int | None

    def __init__(self, operation: str, parameter: str, value: int, limit: int, *, channel: int | None = None,
                 outcome: str = "; nothing was sent") -> None:
        subject = f"{channel}: its amplitude {value}" if channel is not None else f"{value}"
        super().__init__(operation, parameter, f"{subject} is above this session's amplitude ceiling of "
                                               f"{limit} (max_amplitude)", ending=outcome)
        self.limit = limit
        self.value = value
        self.channel = channel


class StopFailedError(StimulatorError):
    """Stimulation could not be stopped on one or both channels: they may
    still be stimulating. ``failures`` maps each channel that failed to its
    error. Stop the stimulator by hand (on the device) if this happens."""

    failures: dict[int, StimulatorError]

    def __init__(self, operation: str, failures: dict[int, StimulatorError], during: str = "") -> None:
        which = " and ".join(str(channel) for channel in sorted(failures))
        reasons = "; ".join(f"channel {channel}: {error.message}" for channel, error in sorted(failures.items()))
        context = f" {during}" if during else ""
        noun = "channels" if len(failures) > 1 else "channel"
        super().__init__(operation, f"stimulation may still be running on {noun} {which}: the stop "
                                    f"failed{context} ({reasons}); stop it on the stimulator itself")
        self.failures = dict(failures)


class IncompleteHistoryError(StimulatorError):
    """A history read that did not end on the stimulator's end-of-history
    answer, or that gave fewer records than the stimulator announced.

    ``records`` are the records read before it ended, ``announced`` the
    count the stimulator gave first (None when it gave none), and the error
    that ended the read, if any, is the ``__cause__``."""

    records: list[HistoryRecord]
    announced: int | None

    def __init__(self, operation: str, message: str, records: list[HistoryRecord],
                 announced: int | None) -> None:
        super().__init__(operation, message)
        self.records = records
        self.announced = announced


class GuardianError(StimulatorError):
    """The session's guardian (the process that stops stimulation when the
    program dies or hangs) could not be started, or is gone.

    A session that cannot start its guardian does not open; one whose
    guardian died refuses every operation but stops and the close, since
    nothing would stop the stimulation if the program died now. Close the
    session and open a new one; ``Stimulator(..., guardian=False)`` opts out
    of the guardian altogether."""


class BoundStoppedError(StimulatorError):
    """Stimulation was stopped by a bound or from outside, not by the
    program: a channel's ``duration`` ran out, the program showed no sign
    of life within the session's ``watchdog``, or another program asked the
    guardian for an emergency stop (``quorvel-link stop``).

    Raised once, by the first call after it happened. ``channels`` are the
    channels stopped, ``reason`` is "duration", "watchdog" or "outside",
    ``confirmed`` whether the stimulator confirmed the stop (if not, stop
    it on the stimulator itself), ``by`` is "session" (the session sent the
    stop at the deadline) or "guardian" (the guardian process did: the
    program was frozen, hung or busy, or the stop came from outside). The
    line has been proven in step again before anything else is sent."""

    channels: tuple[int, ...]
    reason: str
    by: str
    confirmed: bool

    def __init__(self, operation: str, channels: tuple[int, ...], reason: str, by: str,
                 confirmed: bool = True) -> None:
        which = " and ".join(str(channel) for channel in channels)
        noun = "channels" if len(channels) > 1 else "channel"
        if reason == "outside":
            what = "was stopped from outside (another program asked the guardian process for an emergency stop)"
        else:
            cause = ("its duration ran out" if reason == "duration"
                     else "the program showed no sign of life within the watchdog interval")
            who = "the session" if by == "session" else "the guardian process"
            what = f"was stopped by {who}: {cause}"
        doubt = "" if confirmed else "; the stop was not confirmed: stop it on the stimulator itself"
        super().__init__(operation, f"stimulation on {noun} {which} {what}{doubt}; "
                                    f"start it again if it should go on")
        self.channels = tuple(channels)
        self.reason = reason
        self.by = by
        self.confirmed = bool(confirmed)

    def again(self, operation: str) -> BoundStoppedError:
        """The same news, said by `operation`."""
        return BoundStoppedError(operation, self.channels, self.reason, self.by, self.confirmed)


class GuardianWarning(UserWarning):
    """The guardian process cannot do all it is there for in this setting
    (for example when the program is the first process of a container,
    whose end takes the guardian with it): the message says what is lost
    and what to rely on instead."""
