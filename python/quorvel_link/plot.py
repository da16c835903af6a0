"""A timeline picture of an exported stimulator history.

A CSV export (written by SaveHistory or `quorvel-link export`) has the
header "Timestamp,Record," and one record per line: the local date and time,
the record type, then label,value pairs, every field ending with a comma:

    11/14/2023 10:13:20 PM,Set Strength,Source,EPG,Channel,1,OldValue,5,NewValue,6,

A JSON Lines export (`--format jsonl`) has one object per record (time,
kind, fields, raw). Both are read as the session layer reads them
(:class:`quorvel_link.records.HistoryRecord`).

`read_history` parses such a file (no plotting library needed),
`build_timeline` turns the records into per-channel stimulation spans and
amplitude steps plus the other events, and `plot_timeline` draws them with
matplotlib (the optional extra: pip install 'QuorvelLinkHub[plot]').
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from typing import TYPE_CHECKING

from .records import CSV_HEADER as HEADER
from .records import DATE_FORMAT, HistoryRecord

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["HEADER", "DATE_FORMAT", "HistoryFileError", "Record", "ChannelTimeline", "Timeline",
           "parse_history", "read_history", "select", "build_timeline", "output_path", "plot_timeline",
           "draw_timeline"]

STIMULATION = "Set Stimulation"
STRENGTH = "Set Strength"


class HistoryFileError(ValueError):
    """The file cannot be read or is not an export: `where` names the file
    and, for a malformed line, its number."""

    def __init__(self, where: str, message: str):
        super().__init__(f"{where}: {message}")
        self.where = where


@dataclass(frozen=True)
class Record:
    line: int                           # line number in the file, from 1
    time: datetime                      # local time, as written
    kind: str                           # the record type, e.g. "Set Strength"
    fields: tuple[tuple[str, str], ...]  # label/value pairs in order

    def get(self, label: str) -> str | None:
        """The value of the first field with this label."""
        return next((v for k, v in self.fields if k == label), None)


@dataclass
class ChannelTimeline:
    spans: list[tuple[datetime, datetime]] = field(default_factory=list)  # stimulation on
    amplitude: list[tuple[datetime, int]] = field(default_factory=list)   # steps, in time order
    on_at_end: bool = False  # the last span is still open at the last record


@dataclass
class Timeline:
    start: datetime
    end: datetime
    channels: dict[int, ChannelTimeline]
    events: list[Record]  # every record but the stimulation and strength ones


def parse_history(text: str, where: str = "<history>") -> list[Record]:
    """The records of an export's text, CSV or JSON Lines; HistoryFileError
    names the first line that does not fit."""
    lines = text.removeprefix("\ufeff").split("\n")  # the line ends of the export, not splitlines
    first = lines[0].rstrip("\r")
    if first == HEADER:
        parse, skip = parse_line, 1
    elif first.startswith("{"):
        parse, skip = parse_json_line, 0
    else:
        raise HistoryFileError(where, f"not a history export: the first line is neither the CSV "
                                      f"header {HEADER!r} nor a JSON object")
    numbered = list(enumerate(lines, start=1))[skip:]
    return [parse(line.rstrip("\r"), number, where) for number, line in numbered if line.strip()]


def parse_line(line: str, number: int, where: str = "<history>") -> Record:
    """One line of a CSV export (HistoryRecord.from_line)."""
    try:
        record = HistoryRecord.from_line(line)
    except ValueError as e:
        raise HistoryFileError(f"{where}:{number}", str(e)) from None
    return checked(record, number, where)


def parse_json_line(line: str, number: int, where: str = "<history>") -> Record:
    """One line of a JSON Lines export (HistoryRecord.from_json)."""
    try:
        record = HistoryRecord.from_json(json.loads(line))
    except ValueError as e:  # json.JSONDecodeError included
        message = "not a JSON object" if isinstance(e, json.JSONDecodeError) else str(e)
        raise HistoryFileError(f"{where}:{number}", message) from None
    return checked(record, number, where)


def checked(history: HistoryRecord, number: int, where: str) -> Record:
    record = Record(number, history.time, history.kind, history.fields)
    if record.kind in (STIMULATION, STRENGTH):
        check_channel_record(record, lambda message: HistoryFileError(f"{where}:{number}", message))
    return record


def check_channel_record(record: Record, bad: Callable[[str], HistoryFileError]) -> None:
    """The fields the timeline uses must be there and make sense."""
    for label in ("Channel", "OldValue", "NewValue"):
        if record.get(label) is None:
            raise bad(f"{record.kind}: no {label} field")
    values = [record.get("Channel"), *([] if record.kind == STIMULATION
                                       else [record.get("OldValue"), record.get("NewValue")])]
    for value in values:
        if not ((value or "").isascii() and (value or "").isdigit()):
            raise bad(f"{record.kind}: {value!r} is not a number")


def read_history(path: str | os.PathLike[str]) -> list[Record]:
    """The records of an export file (UTF-8)."""
    name = os.fspath(path)
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise HistoryFileError(name, "not a history export: the file is not UTF-8 text") from None
    except OSError as e:
        raise HistoryFileError(name, f"cannot read: {e.strerror or e}") from None
    return parse_history(text, name)


def select(records: list[Record], start: datetime | None = None, end: datetime | None = None) -> list[Record]:
    """The records from `start` to `end`, both inclusive (None: open)."""
    return [r for r in records if (start is None or start <= r.time) and (end is None or r.time <= end)]


def build_timeline(records: list[Record]) -> Timeline:
    """Stimulation spans and amplitude steps per channel, in time order.

    A channel's state before its first record is taken from that record's
    OldValue; "Unknown" changes nothing; a span still open at the last
    record runs to the end."""
    ordered = sorted(records, key=lambda r: r.time)  # stable: device order within a second
    start = ordered[0].time if ordered else datetime.fromtimestamp(0)
    end = ordered[-1].time if ordered else start
    channels: dict[int, ChannelTimeline] = {}
    on_since: dict[int, datetime | None] = {}
    events = []
    for r in ordered:
        if r.kind not in (STIMULATION, STRENGTH):
            events.append(r)
            continue
        channel = int(r.get("Channel") or 0)
        line = channels.setdefault(channel, ChannelTimeline())
        if r.kind == STRENGTH:
            if not line.amplitude:
                line.amplitude.append((start, int(r.get("OldValue") or 0)))
            line.amplitude.append((r.time, int(r.get("NewValue") or 0)))
            continue
        if channel not in on_since:
            on_since[channel] = start if r.get("OldValue") == "On" else None
        new = r.get("NewValue")
        if new == "On" and on_since[channel] is None:
            on_since[channel] = r.time
        elif new == "Off" and (since := on_since[channel]) is not None:
            line.spans.append((since, r.time))
            on_since[channel] = None
    for channel, since in on_since.items():
        if since is not None:
            channels[channel].spans.append((since, end))
            channels[channel].on_at_end = True
    return Timeline(start, end, dict(sorted(channels.items())), events)


def output_path(output: str | os.PathLike[str]) -> str:
    """The file a picture named `output` goes to: the name as given when it
    has a suffix (which chooses the format), else the name with ".png"."""
    name = os.fspath(output)
    return name if os.path.splitext(name)[1] else name + ".png"


def plot_timeline(timeline: Timeline, output: str | os.PathLike[str], title: str | None = None) -> str:
    """Draws the timeline to `output` (format from its suffix, PNG without
    one), without a display (matplotlib's Agg canvas, no pyplot), and
    returns the name of the file written (see `output_path`)."""
    written = output_path(output)
    draw_timeline(timeline, title).savefig(written, dpi=100)
    return written


def draw_timeline(timeline: Timeline, title: str | None = None) -> Figure:
    """The figure of `plot_timeline`: one row per channel (stimulation
    spans, amplitude steps), one row of the other events."""
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter
    from matplotlib.figure import Figure

    start, end = timeline.start, timeline.end
    if end - start < timedelta(minutes=2):  # a single moment still gets an axis
        start, end = start - timedelta(minutes=1), end + timedelta(minutes=1)
    # A margin on both sides, so that an event on the first or the last
    # second is drawn whole, not cut in half by the frame.
    margin = (end - start) * 0.02
    shown_start, shown_end = start - margin, end + margin
    kinds = sorted({r.kind for r in timeline.events})
    rows = len(timeline.channels) + 1
    heights = [2.4] * len(timeline.channels) + [max(1.2, 0.32 * len(kinds) + 0.6)]
    fig = Figure(figsize=(11, sum(heights) + 1.0), layout="constrained")
    axes = fig.subplots(rows, 1, sharex=True, squeeze=False, height_ratios=heights)[:, 0]

    for ax, (channel, line) in zip(axes, timeline.channels.items()):
        for i, (a, b) in enumerate(line.spans):
            if line.on_at_end and i == len(line.spans) - 1:  # on to the edge
                b = shown_end
            label = "stimulation on" if i == 0 else None
            if a == b:  # on and off within one second
                ax.axvline(a, color="tab:green", alpha=0.5, label=label)
            else:
                ax.axvspan(a, b, color="tab:green", alpha=0.25, linewidth=0, label=label)
        if line.amplitude:
            times = [t for t, _ in line.amplitude] + [shown_end]
            values = [v for _, v in line.amplitude]
            values.append(values[-1])
            ax.step(times, values, where="post", color="tab:blue", label="amplitude")
            ax.set_ylim(bottom=0, top=max(values) * 1.15 + 1)
        else:
            ax.set_ylim(0, 1)
            ax.set_yticks([])
        ax.set_ylabel(f"channel {channel}\namplitude set-point\n(device units)")
        ax.grid(True, axis="x", alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="upper left", fontsize="small", framealpha=0.8)

    ax = axes[-1]
    if kinds:
        row = {kind: i for i, kind in enumerate(kinds)}
        ax.scatter([r.time for r in timeline.events], [row[r.kind] for r in timeline.events],
                   marker="|", s=120, color="tab:red")
        ax.set_yticks(range(len(kinds)), kinds, fontsize="small")
        ax.set_ylim(len(kinds) - 0.3, -0.7)  # first kind on top
    else:
        ax.set_yticks([])
        ax.text(0.5, 0.5, "no other events", transform=ax.transAxes, ha="center", va="center")
    ax.set_ylabel("other events\nby record type")
    ax.set_xlabel("time of the record (local time, as exported)")
    ax.grid(True, axis="x", alpha=0.3)
    locator = AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(ConciseDateFormatter(locator))
    ax.set_xlim(shown_start, shown_end)

    count = sum(len(c.spans) for c in timeline.channels.values())
    heading = f"{title}: " if title else ""
    fig.suptitle(f"{heading}{timeline.start:%m/%d/%Y %H:%M} to {timeline.end:%m/%d/%Y %H:%M}; "
                 f"stimulation spans: {count}, other events: {len(timeline.events)}")
    return fig
