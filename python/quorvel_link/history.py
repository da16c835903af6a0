"""The stimulator's event history: reading it record by record, and
exporting it to a file that is replaced only by a complete read.

The functions here work through a session's line
(:class:`~quorvel_link.line.Line`); the ``history``, ``history_count`` and
``export`` methods of :class:`~quorvel_link.session.Stimulator` are the
public surface.

Each record is one exchange of its own (a stop from another thread gets in
between two records). An answer is read as its 2-byte head (echo, status)
and then, when the status is 0, its 18 data bytes: the end-of-history
answer (the echo and a failure status) ends the read as soon as it is
whole. Where the announced count says a record is still due, a failure
status is read on for the data bytes of a refused record, so an early end
and a refusal stay apart.

A record is kept only once the answer after it shows the line in step
(a sound record or end answer, or silence): bytes after it, or a short,
long or wrong answer after it, may mean that it was read shifted, and it is
dropped with the read ended. The last record waits for the marker reset
that follows the end answer."""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import stat
from collections.abc import Callable, Iterator
from datetime import date, datetime
from pathlib import Path
from typing import IO, TYPE_CHECKING

from .errors import ArgumentError, BadAnswerError, IncompleteHistoryError, NoAnswerError, RefusedError, \
    StimulatorError
from .records import FORMATS, ExportResult, Format, HistoryRecord, Span, span_bounds, write_csv, write_jsonl
from .replies import answer_error, status_text

if TYPE_CHECKING:
    from .line import Line

__all__ = ["Progress", "HistoryRead", "RECORD_SIZE", "count", "read", "export"]

log = logging.getLogger("quorvel_link.session")

#: Bytes of one history record.
RECORD_SIZE = 18
# Bytes of an answer's head: the echo and the status.
HEAD_SIZE = 2

#: A progress callback: (records read so far, records announced or None).
Progress = Callable[[int, "int | None"], None]


class HistoryRead:
    """One pass over the history: records read so far and the count the
    stimulator announced, kept for the error and the export result."""

    def __init__(self) -> None:
        self.records: list[HistoryRecord] = []
        self.announced: int | None = None


def count(line: Line, operation: str) -> int | None:
    try:
        data = line.read(operation, "history_count")
    except (NoAnswerError, BadAnswerError, RefusedError) as e:
        log.warning("%s: no usable history count: %s", operation, e.message)
        return None
    return int.from_bytes(data, "little")


def read(line: Line, operation: str, state: HistoryRead,
         progress: Progress | None) -> Iterator[HistoryRecord]:
    records = state.records

    def incomplete(why: str) -> IncompleteHistoryError:
        total = "?" if state.announced is None else str(state.announced)
        return IncompleteHistoryError(operation, f"the history read stopped after {len(records)} of "
                                                 f"{total} records: {why}; nothing was lost on the "
                                                 f"stimulator, read it again", records, state.announced)

    def keep(record: HistoryRecord) -> HistoryRecord:
        records.append(record)
        if progress is not None:
            progress(len(records), state.announced)
        return record

    try:
        line.command(operation, line.hub.ResetHistoryMarker, line.hub.EPG_RESET_HISTORY_MARKER,
                       "to resetting the history marker")
        state.announced = count(line, operation)
    except StimulatorError as e:
        raise incomplete(e.message) from e
    announced = state.announced
    log.info("%s: reading %s history records", operation,
             "an unknown number of" if announced is None else announced)
    if progress is not None:
        progress(0, announced)
    hub = line.hub
    held: bytes | None = None  # the raw record read, not yet shown in step
    parsed: HistoryRecord | None = None  # ... and rendered

    def render() -> HistoryRecord:
        # While the next request is on its way, or else when it is needed.
        nonlocal parsed
        if parsed is None:
            assert held is not None
            parsed = HistoryRecord.from_rendered(held, hub._IlvexHub__parseHistory(held, False))
        return parsed

    while True:
        before = len(records) + (held is not None)
        try:
            entry, error, sound = next_answer(line, operation, before, held is not None,
                                              announced is not None and before >= announced,
                                              render if held is not None else None)
        except StimulatorError as e:  # the port: nothing was read wrongly
            entry, error, sound = None, e, True
        if held is not None and error is None and entry is None:
            break  # the end answer: the last record waits for the marker reset
        if held is not None:
            if sound:
                yield keep(render())
            else:
                log.warning("%s: record %d not kept: the answer after it was not sound", operation,
                            len(records) + 1)
            held = parsed = None
        if error is not None:
            raise incomplete(error.message) from error
        if entry is None:
            break
        held = entry
    if announced is not None and len(records) + (held is not None) < announced:
        if held is not None:
            yield keep(render())
        raise incomplete(f"the stimulator announced {announced} records but gave its "
                         f"end-of-history answer after {len(records)}")
    error, sound = reset_after(line, operation)
    if not sound:
        assert error is not None
        if held is not None:
            log.warning("%s: record %d not kept: %s", operation, len(records) + 1, error.message)
        raise incomplete(error.message) from error
    if error is not None:
        log.warning("%s: all %d records read, but the marker was not reset: %s",
                    operation, len(records) + (held is not None), error.message)
    if held is not None:
        yield keep(render())
    if announced is not None and len(records) > announced:
        log.warning("%s: %d records read, %d announced", operation, len(records), announced)
    log.info("%s: %d history records read", operation, len(records))


def next_answer(line: Line, operation: str, before: int, holding: bool, end_due: bool,
                idle: Callable[[], object] | None) -> tuple[bytes | None, StimulatorError | None, bool]:
    """One history request: (the raw record or None, the error that ends
    the read or None, whether the line was in step up to this answer, which
    vouches for the record read before it). (None, None, True) is the
    end-of-history answer. `end_due`: the announced count has been read.
    `idle` runs while the request is on its way."""
    hub = line.hub
    wire = line.wire
    code = hub.EPG_READ_AVAILABLE_HISTORY_EVENT
    echo = code[0]
    where = f"record {before + 1}"

    def more(head: bytes) -> bool:
        # A failure status where a record is still due may be a refused
        # record with its data bytes: read on for them (or the timeout).
        return head[0] == echo and (head[1] == 0 or not end_due)

    # While a record waits, a line found in doubt is not proven here: the
    # bytes that put it in doubt may belong to that record.
    with line.exchange(operation, prove=not holding) as mark:
        if holding and line.in_doubt:
            return None, BadAnswerError(operation, f"more bytes came after record {before} than its "
                                                   f"answer holds, so it may have been read shifted and "
                                                   f"was not kept"), False
        with wire.reading_in_parts(HEAD_SIZE, more, idle):
            entry = hub.GetHistoryEntry()
        exchange = wire.last
        received = bytes(exchange.received) if exchange is not None and exchange.number > mark else b""
        if isinstance(entry, bytes):
            if received[1] != 0:
                return None, RefusedError(operation, received[1], status_text(hub, received[1]),
                                          f"{where} (sent with a failure status)"), True
            return entry, None, True
        if entry is not False:
            raise line.not_open(operation)
        if len(received) == HEAD_SIZE and received[0] == echo and received[1] != 0:
            return None, None, True
        error = answer_error(hub, operation, received, echo, RECORD_SIZE, f"to reading {where}",
                             line.timeout) or BadAnswerError(operation, f"bad answer to reading {where}",
                                                                received)
        line.doubt(operation, error.message)
        # Silence vouches for the record before it; any bytes do not.
        return None, error, not received


def reset_after(line: Line, operation: str) -> tuple[StimulatorError | None, bool]:
    """The marker reset after the end answer: (the error or None, whether
    the line was in step after the end answer). A missing answer or a
    refusal is only logged; bytes after the end answer, or a reset answer
    of the wrong length or echo, mean the end answer was not where it
    seemed."""
    hub = line.hub
    what = "to resetting the history marker after the read"
    try:
        with line.exchange(operation, prove=False) as mark:
            if line.in_doubt:
                return BadAnswerError(operation, "more bytes came after the end-of-history answer than it "
                                                 "holds, so the last record may have been read shifted "
                                                 "and was not kept"), False
            result = hub.ResetHistoryMarker()
            if result is True:
                return None, True
            if result is not False:
                raise line.not_open(operation)
            exchange = line.wire.last
            received = bytes(exchange.received) if exchange is not None and exchange.number > mark else b""
            error = answer_error(hub, operation, received, hub.EPG_RESET_HISTORY_MARKER[0], 0, what,
                                 line.timeout) or BadAnswerError(operation, f"bad answer {what}", received)
            if isinstance(error, RefusedError):
                return error, True
            line.doubt(operation, error.message)
            return error, isinstance(error, NoAnswerError)
    except StimulatorError as e:  # the port
        return e, True


# ---------------------------------------------------------------- export


def export(line: Line, operation: str, path: str | os.PathLike[str], span: Span, format: Format,
           progress: Progress | None) -> ExportResult:
    """Exports the records of `span` to `path` (see Stimulator.export)."""
    if format not in FORMATS:
        raise ArgumentError(operation, "format", f"must be 'csv' or 'jsonl', not {format!r}")
    low, high = check_span(operation, span)
    name, real = check_target(operation, path)
    line.ready(operation)
    target = ExportFile(name, real)
    state = HistoryRead()
    written = 0
    with target.part() as out:
        kept = (record for record in read(line, operation, state, progress)
                if low <= record.timestamp <= high)
        written = (write_csv if format == "csv" else write_jsonl)(out, kept)
        if written:
            target.commit(operation, out)
    if written:
        log.info("%s: %d of %d records written to %s", operation, written, len(state.records), name)
    else:
        log.info("%s: none of %d records lies in the span; %s not written", operation,
                 len(state.records), name)
    return ExportResult(Path(name), written, len(state.records), state.announced, format)


def check_span(operation: str, span: object) -> tuple[int, int]:
    """The stimulator-second bounds of `span` (records.span_bounds), else
    ArgumentError."""
    shape = "must be 'all', 'today' or a pair of dates (first, last)"
    if isinstance(span, tuple):
        if len(span) != 2 or not all(isinstance(day, date) for day in span):
            raise ArgumentError(operation, "span", f"{shape}, not {span!r}")
        first, last = (day.date() if isinstance(day, datetime) else day for day in span)
        if first > last:
            raise ArgumentError(operation, "span", f"{shape}: its first day {first} is after its last "
                                                   f"day {last}; give them in order")
        return span_bounds((first, last))
    if span not in ("all", "today"):
        raise ArgumentError(operation, "span", f"{shape}, not {span!r}")
    return span_bounds("all" if span == "all" else "today")


def check_target(operation: str, path: object) -> tuple[str, str]:
    """(the name as given, the file it names through symbolic links) for
    an export target, else ArgumentError: a text path naming a regular
    file or nothing yet, in a folder that exists."""
    if not isinstance(path, (str, os.PathLike)):
        raise ArgumentError(operation, "path", f"must be a file name (str or pathlib.Path), not "
                                               f"{type(path).__name__} {path!r}")
    name = os.fspath(path)
    if not isinstance(name, str):
        raise ArgumentError(operation, "path", f"must be a text file name (str or pathlib.Path), not "
                                               f"bytes {name!r}; decode it with os.fsdecode()")
    if not name:
        raise ArgumentError(operation, "path", "must name a file, not ''")
    real = os.path.realpath(name)
    try:
        mode = os.stat(real).st_mode
    except FileNotFoundError:
        return name, real
    except OSError as e:
        raise named(e, name, "cannot look at the export file") from None
    if stat.S_ISDIR(mode):
        raise ArgumentError(operation, "path", f"{name!r} is a folder; give a file name")
    if not stat.S_ISREG(mode):
        raise ArgumentError(operation, "path", f"{name!r} is {kind_of(mode)}, not a regular file; an export "
                                               f"replaces its file, so give the name of a file")
    return name, real


def kind_of(mode: int) -> str:
    kinds = [(stat.S_ISFIFO, "a named pipe"), (stat.S_ISCHR, "a character device"),
             (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")]
    return next((text for test, text in kinds if test(mode)), "a special file")


def named(error: OSError, name: str, what: str) -> OSError:
    """`error` again, naming the export file as the user gave it (never
    the temporary file beside it)."""
    reason = error.strerror or str(error)
    return OSError(error.errno or 0, f"{what}: {reason}", name)


class ExportFile:
    """The export's target and the temporary file beside it that is
    renamed over it once the history was read completely.

    Where the system can (Linux, ``O_TMPFILE``), the temporary file has no
    name until the read is complete: a process that ends without unwinding
    (a signal's default action after the layer's handlers, a kill) leaves
    nothing behind. Elsewhere it is a hidden ``.NAME.XXXXXXXX.part`` file,
    removed on every ending that unwinds."""

    def __init__(self, name: str, real: str) -> None:
        self.name = name
        self.real = real
        self.folder = os.path.dirname(real)
        self.path: str | None = None  # the named temporary file
        self.unnamed: int | None = None  # the descriptor of the unnamed one

    @contextlib.contextmanager
    def part(self) -> Iterator[IO[str]]:
        """The temporary file, open for writing, for the block; removed when
        the block ends without committing (an exception included). It gets
        the existing target's mode, else the one the umask gives a new file."""
        try:
            existing: int | None = os.stat(self.real).st_mode & 0o7777
        except OSError:
            existing = None
        fd = -1
        try:
            fd = self.create(0o600 if existing is not None else 0o666)
            if existing is not None:
                os.fchmod(fd, existing)
            out = os.fdopen(fd, "w", encoding="utf-8")
        except BaseException:  # an interruption included: nothing is left behind
            if fd >= 0:
                os.close(fd)
            self.remove()
            raise
        try:
            with out:
                yield out
        except OSError as e:
            raise named(e, self.name, "cannot write the export") from None
        finally:
            self.remove()

    def create(self, mode: int) -> int:
        fd = self.create_unnamed(mode)
        if fd is not None:
            return fd
        base = os.path.basename(self.real)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        for _ in range(100):
            # Named before it exists, so that an interruption right after
            # it is made still finds it to remove.
            self.path = self.part_name(base)
            try:
                return os.open(self.path, flags, mode)
            except FileExistsError:
                self.path = None
            except OSError as e:
                self.path = None
                raise self.unwritable(e) from None
        raise self.unwritable(FileExistsError(errno.EEXIST, "no free temporary name"))

    def create_unnamed(self, mode: int) -> int | None:
        """A file without a name in the target's folder, or None where the
        system or the file system has none (or its link by descriptor)."""
        if not hasattr(os, "O_TMPFILE") or not os.path.isdir("/proc/self/fd"):
            return None
        try:
            fd = os.open(self.folder or ".", os.O_TMPFILE | os.O_WRONLY | getattr(os, "O_CLOEXEC", 0), mode)
        except OSError as e:
            if e.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                return None  # not on this file system
            raise self.unwritable(e) from None
        self.unnamed = fd
        return fd

    def part_name(self, base: str) -> str:
        return os.path.join(self.folder, f".{base}.{os.urandom(4).hex()}.part")

    def unwritable(self, error: OSError) -> OSError:
        return named(error, self.name, f"cannot write to the folder {self.folder or '.'}")

    def commit(self, operation: str, out: IO[str]) -> None:
        """Puts the written file in place of the target, durably."""
        out.flush()
        os.fsync(out.fileno())
        try:
            mode = os.stat(self.real).st_mode
        except FileNotFoundError:
            mode = stat.S_IFREG
        if not stat.S_ISREG(mode):  # replaced meanwhile
            raise ArgumentError(operation, "path", f"{self.name!r} has become {kind_of(mode)} during the "
                                                   f"read; it was left as it is", ending="")
        if self.unnamed is not None:
            # A name for it at last (for the moment of the rename only);
            # linkat follows the descriptor's link to the file (the folder's
            # descriptor makes os.link use linkat).
            folder = os.open(self.folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            try:
                for _ in range(100):
                    self.path = self.part_name(os.path.basename(self.real))
                    try:
                        os.link(f"/proc/self/fd/{self.unnamed}", os.path.basename(self.path),
                                dst_dir_fd=folder, follow_symlinks=True)
                        break
                    except FileExistsError:
                        self.path = None
            finally:
                os.close(folder)
        assert self.path is not None
        os.replace(self.path, self.real)
        self.path = None
        self.sync_folder()

    def sync_folder(self) -> None:
        try:
            fd = os.open(self.folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        except OSError as e:
            log.warning("export: %s was written, but its folder could not be synced: %s", self.name, e)
            return
        try:
            os.fsync(fd)
        except OSError as e:  # a file system that cannot sync folders
            if e.errno not in (errno.EINVAL, errno.ENOTSUP):
                log.warning("export: %s was written, but its folder could not be synced: %s", self.name, e)
        finally:
            os.close(fd)

    def remove(self) -> None:
        if self.path is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)
            self.path = None
