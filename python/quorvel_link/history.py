"""The stimulator's event history: reading it record by record, and
exporting it to a file that is replaced only by a complete read.

The functions here work through a :class:`~quorvel_link.session.Stimulator`'s
exchanges; its ``history``, ``history_count`` and ``export`` methods are
the public surface."""

from __future__ import annotations

import contextlib
import logging
import os
import tempfile
from collections.abc import Callable, Iterator
from datetime import date
from pathlib import Path
from typing import TYPE_CHECKING

from .errors import ArgumentError, BadAnswerError, IncompleteHistoryError, NoAnswerError, RefusedError, \
    StimulatorError
from .records import FORMATS, ExportResult, Format, HistoryRecord, Span, span_bounds, write_csv, write_jsonl
from .replies import answer_error, status_text

if TYPE_CHECKING:
    from .session import Stimulator

__all__ = ["Progress", "HistoryRead", "RECORD_SIZE", "count", "read", "next_record", "export", "file_mode"]

log = logging.getLogger("quorvel_link.session")

#: Bytes of one history record.
RECORD_SIZE = 18

#: A progress callback: (records read so far, records announced or None).
Progress = Callable[[int, "int | None"], None]


class HistoryRead:
    """One pass over the history: records read so far and the count the
    stimulator announced, kept for the error and the export result."""

    def __init__(self) -> None:
        self.records: list[HistoryRecord] = []
        self.announced: int | None = None


def count(session: Stimulator, operation: str) -> int | None:
    try:
        data = session._direct(operation, "EPG_READ_HISTORY_BUFFER_COUNT", 4, "to the history count")
    except (NoAnswerError, BadAnswerError, RefusedError) as e:
        log.warning("%s: no usable history count: %s", operation, e.message)
        return None
    return int.from_bytes(data, "little")


def read(session: Stimulator, operation: str, state: HistoryRead,
         progress: Progress | None) -> Iterator[HistoryRecord]:
    records = state.records

    def incomplete(why: str) -> IncompleteHistoryError:
        total = "?" if state.announced is None else str(state.announced)
        return IncompleteHistoryError(operation, f"the history read stopped after {len(records)} of "
                                                 f"{total} records: {why}; nothing was lost on the "
                                                 f"stimulator, read it again", records, state.announced)

    try:
        session._write(operation, session.hub.ResetHistoryMarker, session.hub.EPG_RESET_HISTORY_MARKER,
                       "to resetting the history marker")
        state.announced = count(session, operation)
    except StimulatorError as e:
        raise incomplete(e.message) from e
    log.info("%s: reading %s history records", operation,
             "an unknown number of" if state.announced is None else state.announced)
    if progress is not None:
        progress(0, state.announced)
    while True:
        try:
            record = next_record(session, operation, len(records))
        except StimulatorError as e:
            raise incomplete(e.message) from e
        if record is None:
            break
        records.append(record)
        if progress is not None:
            progress(len(records), state.announced)
        yield record
    if state.announced is not None and len(records) < state.announced:
        raise incomplete(f"the stimulator announced {state.announced} records but gave its "
                         f"end-of-history answer after {len(records)}")
    if state.announced is not None and len(records) > state.announced:
        log.warning("%s: %d records read, %d announced", operation, len(records), state.announced)
    try:
        session._write(operation, session.hub.ResetHistoryMarker, session.hub.EPG_RESET_HISTORY_MARKER,
                       "to resetting the history marker")
    except StimulatorError as e:
        log.warning("%s: all %d records read, but the marker was not reset: %s",
                    operation, len(records), e.message)
    log.info("%s: %d history records read", operation, len(records))

def next_record(session: Stimulator, operation: str, before: int) -> HistoryRecord | None:
    """The next record, or None at the end-of-history answer."""
    hub = session.hub
    code = hub.EPG_READ_AVAILABLE_HISTORY_EVENT
    where = f"record {before + 1}"
    mark = session.wire.count
    with session._port_errors(operation):
        left = session.wire.take_pending()
        if left:
            raise BadAnswerError(operation, f"{len(left)} bytes more than a whole answer came "
                                            f"{f'after record {before}' if before else 'before the first record'}",
                                 left)
        entry = hub.GetHistoryEntry()
    exchange = session._last(mark)
    received = bytes(exchange.received) if exchange else b""
    if isinstance(entry, bytes):
        if received[1] != 0:
            raise RefusedError(operation, received[1], status_text(session.hub, received[1]),
                               f"{where} (sent with a failure status)")
        return HistoryRecord.from_rendered(entry, hub._IlvexHub__parseHistory(entry, False))
    if entry is not False:
        raise session._not_open(operation)
    if len(received) == 2 and received[0] == code[0] and received[1] != 0:
        return None
    raise answer_error(hub, operation, received, code[0], RECORD_SIZE, f"to reading {where}",
                       session.timeout) or \
        BadAnswerError(operation, f"bad answer to reading {where}", received)


def export(session: Stimulator, operation: str, path: str | os.PathLike[str], span: Span, format: Format,
           progress: Progress | None) -> ExportResult:
    """Exports the records of `span` to `path` (see Stimulator.export)."""
    if format not in FORMATS:
        raise ArgumentError(operation, "format", f"must be 'csv' or 'jsonl', not {format!r}")
    if isinstance(span, tuple):
        if len(span) != 2 or not all(isinstance(day, date) for day in span):
            raise ArgumentError(operation, "span", f"must be 'all', 'today' or a pair of dates "
                                                   f"(first, last), not {span!r}")
    elif span not in ("all", "today"):
        raise ArgumentError(operation, "span", f"must be 'all', 'today' or a pair of dates "
                                               f"(first, last), not {span!r}")
    low, high = span_bounds(span)
    target = Path(os.path.realpath(path))
    if target.is_dir():
        raise ArgumentError(operation, "path", f"{os.fspath(path)!r} is a folder; give a file name")
    session._ready(operation)
    fd, part = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    state = HistoryRead()
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            kept = (record for record in read(session, operation, state, progress)
                    if low <= record.timestamp <= high)
            written = (write_csv if format == "csv" else write_jsonl)(out, kept)
            out.flush()
            os.fsync(out.fileno())
        if written:
            os.chmod(part, file_mode(target))
            os.replace(part, target)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
    if written:
        log.info("%s: %d of %d records written to %s", operation, written, len(state.records), path)
    else:
        log.info("%s: none of %d records lies in the span; %s not written", operation,
                 len(state.records), path)
    return ExportResult(Path(path), written, len(state.records), state.announced, format)


def file_mode(target: Path) -> int:
    """The mode an export gets: the existing file's own, else the umask's."""
    try:
        return target.stat().st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask
