"""Module initialisation, module attributes and the class namespace."""

import builtins
import datetime
import importlib
import importlib.metadata
import subprocess
import sys
import textwrap
import time

import pytest

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support import ROOT
from tests.support.class_order import CLASS_ORDER, CODE_ATTRIBUTES


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_import_twice_and_after_removal_gives_the_same_module():
    again = importlib.import_module("QuorvelLinkHub")
    assert again is QuorvelLinkHub
    cls = QuorvelLinkHub.IlvexHub
    del sys.modules["QuorvelLinkHub"]
    try:
        fresh = importlib.import_module("QuorvelLinkHub")
    finally:
        sys.modules["QuorvelLinkHub"] = QuorvelLinkHub
    assert fresh is QuorvelLinkHub
    assert fresh.IlvexHub is cls


def test_reload_changes_nothing():
    cls = QuorvelLinkHub.IlvexHub
    assert importlib.reload(QuorvelLinkHub) is QuorvelLinkHub
    assert QuorvelLinkHub.IlvexHub is cls


@pytest.mark.parametrize(
    "name, expected",
    [
        ("serial", sys.modules["serial"]),
        ("math", sys.modules["math"]),
        ("datetime", datetime.datetime),
        ("time", datetime.time),
        ("time_module", time),
        ("io", sys.modules["io"]),
        ("sys", sys),
        ("binascii", sys.modules["binascii"]),
        ("struct", sys.modules["struct"]),
        ("__builtins__", builtins),
    ],
)
def test_module_attributes(name, expected):
    assert getattr(QuorvelLinkHub, name) is expected


def test_module_surface():
    assert QuorvelLinkHub.__test__ == {}
    assert QuorvelLinkHub.__doc__ is None
    assert QuorvelLinkHub.__name__ == "QuorvelLinkHub"
    assert QuorvelLinkHub.__file__.endswith(".so")
    assert QuorvelLinkHub.__spec__.name == "QuorvelLinkHub"
    assert not hasattr(QuorvelLinkHub, "__path__")
    functions = [n for n, v in vars(QuorvelLinkHub).items() if callable(v) and not isinstance(v, type)]
    assert functions == []


def test_class_namespace_order():
    names = list(vars(IlvexHub))
    assert names[0] == "__module__"
    body = [n for n in names if not (n.startswith("__") and n.endswith("__")) or n == "__init__"]
    expected = ["VERSION", *CODE_ATTRIBUTES, *CLASS_ORDER]
    assert body == expected
    assert IlvexHub.__qualname__ == "IlvexHub"
    assert IlvexHub.__module__ == "QuorvelLinkHub"
    assert IlvexHub.__doc__ is None
    assert IlvexHub.__bases__ == (object,)


def test_the_version_is_pyproject_s_one_version():
    # The build passes pyproject.toml's version to the module and to the
    # virtual hub; neither keeps one of its own.
    import tomllib
    from pathlib import Path

    from quorvel_link.hubsim import find_hubsim

    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    version = tomllib.loads(text)["project"]["version"]
    assert IlvexHub.VERSION == version
    assert importlib.metadata.version("QuorvelLinkHub") == version
    hubsim = find_hubsim()
    if hubsim is not None:
        out = subprocess.run([hubsim, "--version"], capture_output=True, text=True, check=True).stdout
        assert out == f"quorvel-hubsim {version}\n"


def test_code_attributes():
    assert IlvexHub.VERSION == "0.0.24"
    assert IlvexHub.EPG_READ_AMPLITUDE == b"\x20"
    assert IlvexHub.EPG_READ_HISTORY_BUFFER_COUNT == b"\x27"
    assert IlvexHub.EPG_SET_SETTING == b"\xf4"
    assert IlvexHub.EPG_SUB_TIMER_STATE == b"\x0d"
    codes = [getattr(IlvexHub, n) for n in CODE_ATTRIBUTES if n.startswith("EPG_")]
    assert all(type(c) is bytes and len(c) == 1 for c in codes)
    assert IlvexHub.MDER_SFLOAT_MIN == -IlvexHub.MDER_SFLOAT_MAX == -2.045e10
    assert (IlvexHub.MDER_SFLOAT_MANTISSA_MAX, IlvexHub.MDER_SFLOAT_EXPONENT_MAX) == (2045, 7)
    assert (IlvexHub.MDER_SFLOAT_EXPONENT_MIN, IlvexHub.MDER_SFLOAT_PRECISION) == (-8, 10000)
    assert IlvexHub.MDER_SFLOAT_EPSILON == 1e-8


def test_a_second_interpreter_is_refused():
    result = run_python(
        """
        import QuorvelLinkHub, sys
        try:
            import _testcapi
        except ImportError:
            sys.exit(77)
        print("rc", _testcapi.run_in_subinterp("import QuorvelLinkHub"))
        """
    )
    if result.returncode == 77:
        pytest.skip("_testcapi is not available")
    assert "rc -1" in result.stdout
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in (
        result.stderr
    )


def test_an_isolated_interpreter_is_refused():
    result = run_python(
        """
        import QuorvelLinkHub, sys
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            try:
                import _xxsubinterpreters as interpreters  # 3.12
            except ImportError:
                sys.exit(77)
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import QuorvelLinkHub")
        except Exception as exc:  # 3.12 raises the interpreter's error here
            print("refused", type(exc).__name__, exc)
        else:  # 3.13 returns a description of it
            if failure is not None:
                print("refused", failure.type.__name__, failure.msg)
        """
    )
    if result.returncode == 77:
        pytest.skip("no subinterpreter module in this build")
    assert "refused" in result.stdout
    assert "QuorvelLinkHub" in result.stdout


def test_missing_serial_fails_the_import_and_a_later_import_retries():
    result = run_python(
        """
        import sys, traceback
        import importlib.abc

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "serial":
                    raise ModuleNotFoundError("No module named 'serial'", name="serial")

        blocker = Block()
        sys.meta_path.insert(0, blocker)
        try:
            import QuorvelLinkHub
        except ImportError as exc:
            print("failed", type(exc).__name__, exc.name)
            names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
            print("entry", "init QuorvelLinkHub" in names)
            print("absent", "QuorvelLinkHub" not in sys.modules)
        sys.meta_path.remove(blocker)
        import QuorvelLinkHub
        print("retried", QuorvelLinkHub.IlvexHub.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "failed ModuleNotFoundError serial" in result.stdout
    assert "entry True" in result.stdout
    assert "absent True" in result.stdout
    assert "retried IlvexHub" in result.stdout


def test_builtins_are_kept_at_initialisation():
    result = run_python(
        """
        import builtins
        import QuorvelLinkHub
        del builtins.open
        h = QuorvelLinkHub.IlvexHub()
        print("ok", h.GetLastError())
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ok None" in result.stdout


def test_missing_builtin_fails_with_name_error():
    result = run_python(
        """
        import builtins
        del builtins.range
        try:
            import QuorvelLinkHub
        except NameError as exc:
            print("failed", exc)
        """
    )
    assert "failed name 'range' is not defined" in result.stdout, result.stderr


def test_imports_are_requested_in_order():
    # Every module the initialisation binds is requested through the host's
    # import, in its order; binascii twice.
    result = run_python(
        """
        import builtins, binascii, datetime, io, math, serial, struct, sys, time
        seen = []
        real = builtins.__import__
        def spy(name, *args, **kwargs):
            seen.append(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = spy
        import QuorvelLinkHub
        builtins.__import__ = real
        print(seen)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str([
        "QuorvelLinkHub", "builtins", "builtins", "serial", "time", "math", "datetime",
        "io", "sys", "binascii", "time", "struct", "binascii",
    ])
