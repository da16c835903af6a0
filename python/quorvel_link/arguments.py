"""Checks of the session layer's arguments, made before anything is sent:
each bad value is an :class:`ArgumentError` naming the operation and the
parameter."""

from __future__ import annotations

from .errors import ArgumentError

__all__ = ["CHANNELS", "U8", "U16", "U32", "check_integer", "check_channel", "check_text"]

#: The stimulation channels.
CHANNELS = (1, 2)
U8, U16, U32 = 0xFF, 0xFFFF, 0xFFFFFFFF


def check_integer(operation: str, parameter: str, value: object, high: int, unit: str = "") -> int:
    """`value` as an integer 0-`high`, else ArgumentError (bool is refused)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentError(operation, parameter, f"must be an integer 0-{high}{unit}, "
                                                  f"not {type(value).__name__} {value!r}")
    if not 0 <= value <= high:
        raise ArgumentError(operation, parameter, f"must be 0-{high}{unit}, not {value}")
    return value


def check_channel(operation: str, channel: object) -> int:
    """`channel` as 1 or 2, else ArgumentError."""
    if isinstance(channel, bool) or not isinstance(channel, int) or channel not in CHANNELS:
        raise ArgumentError(operation, "channel", f"must be 1 or 2, not {channel!r}")
    return channel


def check_text(operation: str, parameter: str, value: object) -> str:
    """`value` as a non-empty text, else ArgumentError."""
    if not isinstance(value, str) or not value:
        raise ArgumentError(operation, parameter, f"must be a non-empty text, not {value!r}")
    return value
