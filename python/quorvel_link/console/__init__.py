"""The lab console: the stimulator in a browser page, served by
``quorvel-link console`` (needs the ``console`` extra:
``pip install 'QuorvelLinkHub[console]'``).

One thread owns the port (:mod:`.owner`); the web server (:mod:`.server`)
serves the page in ``static/`` to the holder of the per-launch token only.
"""

from __future__ import annotations

__all__ = ["MISSING_HINT", "missing_dependency"]

MISSING_HINT = "the console needs its web server: pip install 'QuorvelLinkHub[console]'"


def missing_dependency() -> str | None:
    """The name of the first web server package that is not installed, or None."""
    import importlib.util

    for name in ("starlette", "uvicorn", "websockets"):
        if importlib.util.find_spec(name) is None:
            return name
    return None
