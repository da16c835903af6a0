"""Checks of the session layer's arguments, made before anything is sent:
each bad value is an :class:`ArgumentError` naming the operation and the
parameter."""

from __future__ import annotations

import operator
from typing import SupportsIndex

from .errors import ArgumentError

__all__ = ["CHANNELS", "U8", "U16", "U32", "check_integer", "check_channel", "check_text"]

#: The stimulation channels.
CHANNELS = (1, 2)
U8, U16, U32 = 0xFF, 0xFFFF, 0xFFFFFFFF


def as_integer(value: object) -> int | None:
    """`value` as a plain int when it is integer-like (``operator.index``:
    int, numpy integers, ...) and not a bool (numpy's included), else None."""
    if isinstance(value, bool) or type(value).__name__ in ("bool", "bool_") or \
            not isinstance(value, SupportsIndex):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None


def check_integer(operation: str, parameter: str, value: object, high: int, unit: str = "") -> int:
    """`value` as an integer 0-`high`, else ArgumentError (bool is refused)."""
    number = as_integer(value)
    if number is None:
        raise ArgumentError(operation, parameter, f"must be an integer 0-{high}{unit}, "
                                                  f"not {type(value).__name__} {value!r}")
    if not 0 <= number <= high:
        raise ArgumentError(operation, parameter, f"must be 0-{high}{unit}, not {number}")
    return number


def check_channel(operation: str, channel: object) -> int:
    """`channel` as 1 or 2, else ArgumentError."""
    number = as_integer(channel)
    if number not in CHANNELS:
        raise ArgumentError(operation, "channel", f"must be 1 or 2, not {channel!r}")
    assert number is not None
    return number


def check_text(operation: str, parameter: str, value: object) -> str:
    """`value` as a non-empty text that UTF-8 can encode, else ArgumentError."""
    if not isinstance(value, str) or not value:
        raise ArgumentError(operation, parameter, f"must be a non-empty text, not {value!r}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ArgumentError(operation, parameter, f"must be text that UTF-8 can encode, not {value!r} "
                                                  f"(a lone surrogate {value[e.start:e.end]!r} at "
                                                  f"{e.start}); check where the text came from") from None
    return value
