"""Typed results of the session layer: device information, history records,
export results, and the export file formats.

A :class:`HistoryRecord` is built from the raw 18 bytes and the line the
driver itself renders for them (its private renderer, reached by its
stored name ``_IlvexHub__parseHistory``): the layer has no decoder of the
record format of its own, it only cuts that line into its pieces. The same
cutting reads the lines of a CSV export back (:meth:`HistoryRecord.from_line`),
and :meth:`HistoryRecord.from_json` the objects of a JSON Lines export: one
reading of what an export writes, for the layer and for plotting alike.
"""

from __future__ import annotations

import json
import struct
from collections.abc import Iterable
from dataclasses import dataclass, field
from datetime import date, datetime, time
from pathlib import Path
from typing import IO, Literal, TypeAlias

__all__ = [
    "DeviceInfo", "HistoryRecord", "ExportResult", "Span", "Format", "FORMATS",
    "CSV_HEADER", "DATE_FORMAT", "CLOCK_END", "record_time", "span_bounds", "write_csv", "write_jsonl",
]

#: What an export covers: every record up to now, today's, or the days
#: from one date to another (both included).
Span: TypeAlias = Literal["all", "today"] | tuple[date, date]
#: The export file formats.
Format: TypeAlias = Literal["csv", "jsonl"]
FORMATS = ("csv", "jsonl")

#: The first line of a CSV export, as the driver's own export writes it.
CSV_HEADER = "Timestamp,Record,"
#: How a record's time is rendered (host local time), in every line of a
#: CSV export.
DATE_FORMAT = "%m/%d/%Y %I:%M:%S %p"
#: The last second the stimulator's clock can hold: it counts seconds since
#: 1970-01-01 00:00:00 UTC in 32 bits (2106-02-07 06:28:15 UTC).
CLOCK_END = 0xFFFFFFFF
#: The record type whose serial number is free text (it may hold commas).
STARTUP = "System Startup"

# The one free-text value of the record format (the serial number of a
# System Startup record) is followed by these two labelled values.
_AFTER_SERIAL = ",Firmware,"


@dataclass(frozen=True)
class DeviceInfo:
    """What the stimulator says about itself (its Bluetooth device
    information strings and battery level)."""

    serial: str
    model: str
    manufacturer: str
    firmware: str
    hardware: str
    software: str
    battery: int  #: percent, 0-100 on a device that follows the Battery Level definition


@dataclass(frozen=True)
class HistoryRecord:
    """One record of the stimulator's event history.

    ``time`` is the event time in the host's local time (naive), as the
    driver renders it; ``kind`` the record type ("Set Strength", ...);
    ``fields`` its payload as ordered (name, value) pairs, names and values
    as the driver renders them (a name may occur twice: a Trigger record
    has a section per channel); ``raw`` the 18 bytes the stimulator sent;
    ``line`` the driver's rendering of the record without labels, the line
    its CSV export writes."""

    time: datetime
    kind: str
    fields: tuple[tuple[str, str], ...]
    raw: bytes
    line: str = field(default="", repr=False)

    def __post_init__(self) -> None:
        if not self.line:
            stamp = self.time.strftime(DATE_FORMAT)
            text = "".join(f"{name},{value}," for name, value in self.fields)
            object.__setattr__(self, "line", f"{stamp},{self.kind},{text}")

    @classmethod
    def from_rendered(cls, raw: bytes, line: str) -> HistoryRecord:
        """The record for `raw`, whose rendering without labels (the
        driver's ``__parseHistory(raw, False)``) is `line`; its time comes
        from the raw bytes."""
        try:
            _, kind, fields = _cut(line)
        except ValueError:  # not seen from the driver; the line is kept as it is
            kind, fields = line.partition(",")[2].partition(",")[0], ()
        return cls(record_time(raw), kind, fields, bytes(raw), line)

    @classmethod
    def from_line(cls, line: str) -> HistoryRecord:
        """The record of one line of a CSV export (without its line end).
        ``raw`` is empty: the line does not hold the bytes.

        Raises ValueError, saying what does not fit, for a line that is not
        a rendered record."""
        stamp, kind, fields = _cut(line)
        try:
            moment = datetime.strptime(stamp, DATE_FORMAT)
        except ValueError:
            raise ValueError(f"{stamp!r} is not a date and time like 11/14/2023 10:13:20 PM") from None
        return cls(moment, kind, fields, b"", line)

    @classmethod
    def from_json(cls, item: object) -> HistoryRecord:
        """The record of one object of a JSON Lines export (as
        :meth:`as_json` makes it). Raises ValueError for anything else."""
        if not isinstance(item, dict):
            raise ValueError("a record line holds one JSON object")
        missing = [key for key in ("time", "kind", "fields", "raw") if key not in item]
        if missing:
            raise ValueError(f"a record object has no {', '.join(map(repr, missing))}")
        moment, kind, pairs, raw = item["time"], item["kind"], item["fields"], item["raw"]
        try:
            when = datetime.fromisoformat(moment) if isinstance(moment, str) else None
        except ValueError:
            when = None
        if when is None or when.tzinfo is not None:
            raise ValueError(f"time {moment!r} is not a local date and time like 2023-11-14T22:13:20")
        if not isinstance(kind, str) or not kind:
            raise ValueError("the record type is empty" if kind == "" else f"kind {kind!r} is not a text")
        if not isinstance(pairs, list) or not all(
                isinstance(pair, list) and len(pair) == 2 and all(isinstance(p, str) for p in pair)
                for pair in pairs):
            raise ValueError(f"{kind}: fields is not a list of [name, value] texts")
        try:
            data = bytes.fromhex(raw) if isinstance(raw, str) else None
        except ValueError:
            data = None
        if data is None:
            raise ValueError(f"{kind}: raw {raw!r} is not hexadecimal bytes")
        return cls(when, kind, tuple((name, value) for name, value in pairs), data)

    @property
    def timestamp(self) -> int:
        """The event time as the stimulator stores it: seconds since
        1970-01-01 00:00:00 UTC (bytes 1 to 4 of the record; from ``time``
        for a record read back from a CSV export, which has no bytes)."""
        if len(self.raw) < 5:
            return int(self.time.timestamp())
        return int(struct.unpack_from("<I", self.raw, 1)[0])

    def get(self, name: str) -> str | None:
        """The value of the first field called `name`, or None."""
        return next((value for label, value in self.fields if label == name), None)

    def as_json(self) -> dict[str, object]:
        """The record as one JSON Lines object: time (ISO 8601, local),
        kind, fields (a list of [name, value] pairs), raw (hex)."""
        return {
            "time": self.time.isoformat(),
            "kind": self.kind,
            "fields": [list(pair) for pair in self.fields],
            "raw": self.raw.hex(),
        }


def record_time(raw: bytes) -> datetime:
    """The local, naive event time of a raw record (bytes 1 to 4,
    little-endian seconds since 1970-01-01 00:00:00 UTC)."""
    seconds = struct.unpack_from("<I", raw.ljust(5, b"\0"), 1)[0]
    return datetime.fromtimestamp(seconds)


def _cut(line: str) -> tuple[str, str, tuple[tuple[str, str], ...]]:
    """A rendered line cut into its date, its record type and its
    (label, value) fields. Every piece ends with a comma; only the serial
    number of a System Startup record is free text that may itself hold
    one: it is taken whole, up to the firmware piece that follows it.
    Raises ValueError for a line that is not cut that way."""
    if not line.endswith(","):
        raise ValueError("a record line ends with a comma")
    stamp, _, rest = line.partition(",")
    kind, found, payload = rest.partition(",")
    if not found:
        raise ValueError("a record line starts with its date and record type")
    if not kind:
        raise ValueError("the record type is empty")
    if kind == STARTUP and payload.startswith("Serial,") and _AFTER_SERIAL in payload:
        serial, _, after = payload[len("Serial,"):].rpartition(_AFTER_SERIAL)
        pieces = ["Serial", serial, *("Firmware," + after).split(",")[:-1]]
    else:
        pieces = payload.split(",")[:-1]
    if len(pieces) % 2:
        raise ValueError(f"{kind}: a field label without a value")
    return stamp, kind, tuple(zip(pieces[0::2], pieces[1::2]))


@dataclass(frozen=True)
class ExportResult:
    """The outcome of an export. ``written`` records went to ``path``
    (no file was written or replaced when it is 0), out of ``read``
    records read; ``announced`` is the count the stimulator gave before
    the read (None when it gave none)."""

    path: Path
    written: int
    read: int
    announced: int | None
    format: str


def _seconds(moment: datetime) -> int:
    """Seconds since 1970 of a local time, truncated (as the driver's
    export converts them, but not reduced to 32 bits); a time the host's
    clock functions cannot convert counts as far before or after the
    stimulator's clock range."""
    try:
        return int(moment.timestamp())
    except (OverflowError, OSError, ValueError):
        return -1 if moment.year < 1970 else CLOCK_END + 1


def span_bounds(span: Span, now: datetime | None = None) -> tuple[int, int]:
    """The inclusive bounds, in stimulator seconds, of a span: "all" is 0
    to now, "today" is today 00:00:00 to 23:59:59 local, a pair of dates is
    the first at 00:00:00 to the second at 23:59:59 local. The bounds are
    clamped to the stimulator's clock range (0 to CLOCK_END): a day before
    1970 reads as from the first record, one after 2106 as to the last; a
    span wholly outside it gives a low bound above the high one (no record).

    (The driver's ``SaveHistory`` instead reduces its bounds to their low
    32 bits, as its contract says, so that a span reaching outside the
    range finds other records there.)"""
    if span == "all":
        low, high = 0, _seconds(now or datetime.now())
    elif span == "today":
        today = (now or datetime.today()).date()
        low, high = _seconds(datetime.combine(today, time.min)), _seconds(datetime.combine(today, time.max))
    else:
        first, last = span
        low, high = _seconds(datetime.combine(first, time.min)), _seconds(datetime.combine(last, time.max))
    if high < 0 or low > CLOCK_END:
        return 1, 0
    return max(low, 0), min(high, CLOCK_END)


def write_csv(out: IO[str], records: Iterable[HistoryRecord]) -> int:
    """Writes the header and one line per record, exactly as the driver's
    export does; returns the number of records written."""
    out.write(CSV_HEADER + "\n")
    written = 0
    for record in records:
        out.write(record.line + "\n")
        written += 1
    return written


def write_jsonl(out: IO[str], records: Iterable[HistoryRecord]) -> int:
    """Writes one JSON object per record and line (:meth:`HistoryRecord.as_json`);
    returns the number of records written."""
    written = 0
    for record in records:
        out.write(json.dumps(record.as_json(), ensure_ascii=False) + "\n")
        written += 1
    return written
