"""What the console tells the people at the bench when something fails: what
happened and what to do, in a lab's words.

The session's own messages are written for programmers (they name methods,
parameters and bytes); the console builds its lines from the kind of the
error and its fields instead, never from ``str(error)``.
"""

from __future__ import annotations

from ..errors import (
    ArgumentError, BadAnswerError, BoundStoppedError, GuardianError, IncompleteHistoryError, NoAnswerError,
    PortError, RefusedError, SafetyLimitError, StimulatorError, StopFailedError, WrongSerialError,
)

__all__ = ["describe", "cause", "needs_reconnect", "needs_restart", "NOT_CONNECTED_STATUS"]

#: The status with which the stimulator refuses while the hub is not connected to it.
NOT_CONNECTED_STATUS = 0x84

RECONNECT = "Plug the hub back in if it was unplugged, then press Reconnect."


def cause(error: BaseException | None) -> str:
    """A short clause saying why an exchange failed ("the hub did not answer")."""
    if isinstance(error, PortError):
        return "the connection to the hub is gone"
    if isinstance(error, NoAnswerError):
        return f"the hub did not answer within {error.timeout:g} s"
    if isinstance(error, BadAnswerError):
        return "the hub's answer was garbled"
    if isinstance(error, RefusedError):
        if error.status == NOT_CONNECTED_STATUS:
            return "the hub has lost its link to the stimulator"
        return f"the stimulator refused it (code 0x{error.status:02X})"
    if isinstance(error, WrongSerialError):
        return f"the hub cannot find stimulator {error.serial}"
    if isinstance(error, GuardianError):
        return "the safety process that stops stimulation if the console dies has stopped"
    if isinstance(error, OSError):
        return f"the console's computer reported: {error.strerror or 'a file or system failure'}"
    return "it failed"


def needs_reconnect(error: BaseException) -> bool:
    """Whether the link to the device is down until a Reconnect."""
    return isinstance(error, (PortError, WrongSerialError)) or (
        isinstance(error, RefusedError) and error.status == NOT_CONNECTED_STATUS)


def needs_restart(error: BaseException) -> bool:
    """Whether only a restart of the console helps."""
    return isinstance(error, GuardianError)


def describe(error: BaseException, doing: str, *, refused: str = "") -> str:
    """One or two sentences for the page and the log. `doing` names the
    action with a capital ("Stop all", "Start channel 1", "Reading the
    history"); `refused` says why an ArgumentError refused it, in the
    console's terms (the session found the fault; the console words it)."""
    if isinstance(error, StopFailedError):
        channels = sorted(error.failures)
        which = " and ".join(str(channel) for channel in channels)
        noun = "channels" if len(channels) > 1 else "channel"
        why = "; ".join(f"channel {channel}: {cause(error.failures[channel])}" for channel in channels)
        return (f"STOP NOT CONFIRMED on {noun} {which} ({why}). It may still be stimulating: "
                f"stop it on the stimulator itself now.")
    if isinstance(error, SafetyLimitError):
        if error.parameter == "channel":  # a start: the amplitude the stimulator holds
            return (f"{doing} refused: the stimulator holds amplitude {error.value} steps, above the "
                    f"ceiling of {error.limit} steps set for this console. Set a lower amplitude "
                    f"first; stimulation was not started.")
        return (f"{doing} not sent: {error.value} steps is above the ceiling of {error.limit} steps set "
                f"for this console.")
    if isinstance(error, ArgumentError):
        return f"{doing} not sent: {refused or 'a value is not allowed'}."
    if isinstance(error, IncompleteHistoryError):
        total = "?" if error.announced is None else str(error.announced)
        return (f"{doing} did not finish: {len(error.records)} of {total} records read, "
                f"{cause(error.__cause__)}. Nothing was saved; the history is still on the "
                f"stimulator: try again.")
    if isinstance(error, BoundStoppedError):
        which = " and ".join(str(channel) for channel in error.channels)
        noun = "Channels" if len(error.channels) > 1 else "Channel"
        why = {"duration": "its duration ran out", "watchdog": "the console stopped answering",
               "outside": "it was stopped from outside (an emergency stop from another terminal)"}.get(
                   error.reason, "a bound of the session stopped it")
        told = f"{noun} {which} stopped: {why}. Start again if it should go on."
        return told if doing == "Stimulation" else f"{told} {doing} was not done: try it again."
    if isinstance(error, GuardianError):
        return (f"{doing} refused: {cause(error)}. Stops still work. Stop stimulation, then restart "
                f"the console.")
    if isinstance(error, (PortError, WrongSerialError)) or (
            isinstance(error, RefusedError) and error.status == NOT_CONNECTED_STATUS):
        return f"{doing} failed: {cause(error)}. {RECONNECT}"
    if isinstance(error, NoAnswerError):
        return (f"{doing} failed: {cause(error)}. Check that the stimulator is switched on and in reach, "
                f"then try again.")
    if isinstance(error, BadAnswerError):
        return f"{doing} failed: {cause(error)}. Try again; if it keeps happening, press Reconnect."
    if isinstance(error, RefusedError):
        return f"{doing} failed: {cause(error)}. Check the stimulator, then try again."
    if isinstance(error, OSError):
        return f"{doing} failed: {cause(error)}. Check the disk space and try again."
    if isinstance(error, StimulatorError):
        return f"{doing} failed. Try again; if it keeps failing, restart the console."
    return (f"{doing} failed because of a fault in the console itself (its details are in the console's "
            f"terminal). Check the channels; if in doubt, stop it on the stimulator itself.")
