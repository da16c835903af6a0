"""Reading what the port returned for a request: a sound answer, or the
typed error that says what was wrong with it (missing, wrong echo,
refused, too short or too long).

The driver leaves these cases ambiguous (False, or a TypeError from a
reader); the layer tells them apart from the bytes the port actually
returned (:class:`quorvel_link.wire.Exchange`)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from .errors import BadAnswerError, NoAnswerError, RefusedError, StimulatorError

if TYPE_CHECKING:
    from QuorvelLinkHub import IlvexHub

__all__ = ["status_text", "answer_error"]


def status_text(hub: IlvexHub, status: int) -> str:
    """The driver's text for an error code (``GetLastError``)."""
    saved = hub.lasterror
    hub.lasterror = status
    try:
        return hub.GetLastError()
    finally:
        hub.lasterror = saved


def answer_error(hub: IlvexHub, operation: str, received: bytes, code: int, size: int, what: str,
                 timeout: float) -> StimulatorError | None:
    """What is wrong with `received`, the answer to a command with code
    `code` that expects `size` data bytes; None for a sound answer."""
    if not received:
        return NoAnswerError(operation, timeout, what)
    if received[0] != code:
        return BadAnswerError(operation, f"wrong echo 0x{received[0]:02X} {what} "
                                         f"(command 0x{code:02X})", received)
    # A refusal has no data bytes; one with them is taken as sent.
    if len(received) >= 2 and received[1] != 0 and len(received) in (2, size + 2):
        return RefusedError(operation, received[1], status_text(hub, received[1]), what)
    if len(received) != size + 2:
        return BadAnswerError(operation, f"answer of {len(received)} bytes {what}, "
                                         f"{size + 2} expected", received)
    return None
