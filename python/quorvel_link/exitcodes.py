"""The exit statuses of quorvel-link, each with the description that
`quorvel-link --help` and the guide show."""

from __future__ import annotations

import enum

__all__ = ["ExitStatus"]


class ExitStatus(enum.IntEnum):
    """One status per kind of outcome; `description` says what it means."""

    description: str

    def __new__(cls, value: int, description: str) -> ExitStatus:
        member = int.__new__(cls, value)
        member._value_ = value
        member.description = description
        return member

    OK = 0, "success"
    FAILED = 1, "the device answered, but the operation failed (refused, or a malformed answer)"
    USAGE = 2, "bad command line, or an argument out of range"
    PORT = 3, "the serial port does not exist, cannot be opened, or failed"
    WRONG_SERIAL = 4, "the hub refused the serial number, or the stimulator reported another one"
    NO_ANSWER = 5, "no answer from the hub"
    FILE = 6, "a file cannot be read or written, or is malformed"
    NO_RECORDS = 7, "export or plot: no history record in the range; no file written"
    NO_PLOT = 8, "plot: matplotlib is missing (pip install 'QuorvelLinkHub[plot]')"
    INCOMPLETE = 9, "export: the history read was incomplete; the file was left as it was"
    STOP_FAILED = 10, "stimulation could not be confirmed stopped on a channel: check the stimulator"
    INTERRUPTED = 130, "interrupted"
