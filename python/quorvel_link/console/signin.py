"""Signing in: one-time codes, the tokens they were traded for, and how
failed sign-ins are counted and slowed down.

A code is the part after ``#code=`` of an address the console gives out:
the printed one lasts :data:`PRINTED_CODE_LIFETIME` seconds, one from
"Open another tab" :data:`TAB_CODE_LIFETIME`; each works once. Expired
codes are purged whenever codes are handed out or used, and by
:meth:`SignIn.purge`.

A failed sign-in is answered after a delay that doubles with each failure
of a burst (up to :data:`MOST_DELAY`), and the log hears of a burst twice:
at its first failure and, once it has been quiet for :data:`BURST_QUIET`
seconds, how many there were.
"""

from __future__ import annotations

import hmac
import re
import secrets
import threading
import time
from collections.abc import Callable

__all__ = ["SignIn", "PRINTED_CODE_LIFETIME", "TAB_CODE_LIFETIME", "FIRST_DELAY", "MOST_DELAY", "BURST_QUIET"]

#: Seconds the printed address (and the one --open writes) signs in.
PRINTED_CODE_LIFETIME = 15 * 60.0
#: Seconds a code for another tab stays usable.
TAB_CODE_LIFETIME = 60.0
#: The delay before the answer to the first failed sign-in of a burst; it doubles with each further one.
FIRST_DELAY = 0.05
#: The longest delay before the answer to a failed sign-in.
MOST_DELAY = 2.0
#: Seconds without a failed sign-in that end a burst.
BURST_QUIET = 10.0

# What a code and a token look like (URL-safe base64): anything else is not one, and is never compared.
_WELL_FORMED = re.compile(r"[A-Za-z0-9_-]{1,128}")


def well_formed(text: object) -> bool:
    return isinstance(text, str) and _WELL_FORMED.fullmatch(text) is not None


class SignIn:
    """One-time codes and the tokens they were traded for; thread-safe.
    `clock` is the time source (time.monotonic)."""

    def __init__(self, clock: Callable[[], float] = time.monotonic) -> None:
        self._clock = clock
        self._lock = threading.Lock()
        self._codes: dict[str, tuple[float, Callable[[], None] | None]] = {}  # code -> (expiry, on first use)
        self._tokens: list[bytes] = []
        self._failures = 0  # of the burst under way
        self._burst_began = 0.0
        self._last_failure = 0.0

    def new_code(self, lifetime: float, on_use: Callable[[], None] | None = None) -> str:
        """A code that signs in once within `lifetime` seconds; `on_use` is
        called when it is used."""
        code = secrets.token_urlsafe(24)
        with self._lock:
            self._purge()
            self._codes[code] = (self._clock() + lifetime, on_use)
        return code

    def codes(self) -> int:
        """How many codes are still usable (expired ones purged)."""
        with self._lock:
            self._purge()
            return len(self._codes)

    def purge(self) -> None:
        with self._lock:
            self._purge()

    def _purge(self) -> None:
        now = self._clock()
        for code in [code for code, (expiry, _) in self._codes.items() if expiry <= now]:
            del self._codes[code]

    def use(self, code: object) -> str | None:
        """A new token for `code`, which is gone from then on; None for
        anything that is not (or no longer) a valid code, counted as a
        failure (see :meth:`failed`)."""
        token = self._use(code)
        if token is None:
            self._fail()
        return token

    def _use(self, code: object) -> str | None:
        if not well_formed(code):
            return None
        assert isinstance(code, str)
        wanted = code.encode()
        with self._lock:
            self._purge()
            match = next((known for known in self._codes if hmac.compare_digest(known.encode(), wanted)), None)
            if match is None:
                return None
            _, on_use = self._codes.pop(match)
            token = secrets.token_urlsafe(32)
            self._tokens.append(token.encode())
        if on_use is not None:
            try:
                on_use()
            except Exception:  # noqa: BLE001 - the sign-in stands whatever the clean-up does
                pass
        return token

    def valid(self, token: object) -> bool:
        if not well_formed(token):
            return False
        assert isinstance(token, str)
        wanted = token.encode()
        with self._lock:
            tokens = list(self._tokens)
        found = False
        for known in tokens:  # every token compared, in constant time
            found |= hmac.compare_digest(known, wanted)
        return found

    # ------------------------------------------------------------ failures

    def _fail(self) -> None:
        with self._lock:
            now = self._clock()
            if not self._failures or now - self._last_failure >= BURST_QUIET:
                self._failures = 0
                self._burst_began = now
            self._failures += 1
            self._last_failure = now

    def delay(self) -> float:
        """Seconds to wait before answering the failure just counted."""
        with self._lock:
            return min(MOST_DELAY, FIRST_DELAY * 2 ** max(0, self._failures - 1))

    def failures(self) -> int:
        """Failed sign-ins of the burst under way (0: none)."""
        with self._lock:
            return self._failures

    def burst_ended(self) -> tuple[int, float] | None:
        """(failures, seconds it lasted) once, when a burst of failures has
        been quiet for BURST_QUIET seconds; else None."""
        with self._lock:
            if not self._failures or self._clock() - self._last_failure < BURST_QUIET:
                return None
            told = (self._failures, self._last_failure - self._burst_began)
            self._failures = 0
            return told
