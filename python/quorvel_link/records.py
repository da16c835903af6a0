"""Typed results of the session layer: device information, history records,
export results, and the export file formats.

A :class:`HistoryRecord` is built from the raw 18 bytes and the line the
driver itself renders for them (its private renderer, reached by its
stored name ``_IlvexHub__parseHistory``): the layer has no decoder of the
record format of its own, it only cuts that line into its pieces.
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
    "CSV_HEADER", "record_time", "span_bounds", "write_csv", "write_jsonl",
]

#: What an export covers: every record up to now, today's, or the days
#: from one date to another (both included).
Span: TypeAlias = Literal["all", "today"] | tuple[date, date]
#: The export file formats.
Format: TypeAlias = Literal["csv", "jsonl"]
FORMATS = ("csv", "jsonl")

#: The first line of a CSV export, as the driver's own export writes it.
CSV_HEADER = "Timestamp,Record,"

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
            stamp = self.time.strftime("%m/%d/%Y %I:%M:%S %p")
            text = "".join(f"{name},{value}," for name, value in self.fields)
            object.__setattr__(self, "line", f"{stamp},{self.kind},{text}")

    @classmethod
    def from_rendered(cls, raw: bytes, line: str) -> HistoryRecord:
        """The record for `raw`, whose rendering without labels (the
        driver's ``__parseHistory(raw, False)``) is `line`."""
        stamp, kind, payload = _split_line(line)
        pieces = _payload_pieces(payload)
        fields = tuple(zip(pieces[0::2], pieces[1::2]))
        return cls(record_time(raw), kind, fields, bytes(raw), line)

    @property
    def timestamp(self) -> int:
        """The event time as the stimulator stores it: seconds since
        1970-01-01 00:00:00 UTC (bytes 1 to 4 of the record)."""
        return int(struct.unpack_from("<I", self.raw.ljust(5, b"\0"), 1)[0])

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


def _split_line(line: str) -> tuple[str, str, str]:
    stamp, _, rest = line.partition(",")
    kind, _, payload = rest.partition(",")
    return stamp, kind, payload


def _payload_pieces(payload: str) -> list[str]:
    """The comma-terminated pieces of a rendered payload. Only the serial
    number of a System Startup record is free text that may itself hold a
    comma; it is taken whole, up to the firmware piece that follows it."""
    if payload.startswith("Serial,") and _AFTER_SERIAL in payload:
        serial, _, rest = payload[len("Serial,"):].rpartition(_AFTER_SERIAL)
        return ["Serial", serial, *(("Firmware," + rest).split(",")[:-1])]
    return payload.split(",")[:-1]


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


def _timestamp(moment: datetime) -> int:
    # As the driver's export: local time to seconds, truncated, low 32 bits.
    return int(moment.timestamp()) & 0xFFFFFFFF


def span_bounds(span: Span, now: datetime | None = None) -> tuple[int, int]:
    """The inclusive bounds, in stimulator seconds, of a span as the
    driver's export computes them: "all" is 0 to now, "today" is today
    00:00:00 to 23:59:59 local, a pair of dates is the first at 00:00:00
    to the second at 23:59:59 local."""
    if span == "all":
        return 0, _timestamp(now or datetime.now())
    if span == "today":
        today = (now or datetime.today()).date()
        return _timestamp(datetime.combine(today, time.min)), _timestamp(datetime.combine(today, time.max))
    first, last = span
    return _timestamp(datetime.combine(first, time.min)), _timestamp(datetime.combine(last, time.max))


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
