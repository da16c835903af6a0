"""A virtual hub that is not built fails the tests that need it (a CI that
lost its build would otherwise pass on skips), unless the checkout says it
has no native build (QLH_ALLOW_MISSING_BINARIES=1)."""

import os
import subprocess
import sys
import types

import pytest

from tests.support import ROOT
from tests.support.virtual_hub import ALLOW_MISSING, missing_binary


def report(outcome, reason):
    return types.SimpleNamespace(skipped=outcome == "skipped", longrepr=("test_x.py", 3, reason))


@pytest.mark.parametrize("outcome, reason, allowed, fails", [
    ("skipped", "Skipped: quorvel-hubsim is not built", None, True),
    ("skipped", "quorvel-hubsim is not installed (set QLH_HUBSIM to its path)", "0", True),
    ("skipped", "Skipped: quorvel-hubsim is not built", "1", False),
    ("skipped", "Skipped: no leap-second zone", None, False),
    ("passed", "", None, False),
])
def test_a_skip_for_the_missing_virtual_hub_is_a_failure_unless_allowed(monkeypatch, outcome, reason, allowed,
                                                                        fails):
    if allowed is None:
        monkeypatch.delenv(ALLOW_MISSING, raising=False)
    else:
        monkeypatch.setenv(ALLOW_MISSING, allowed)
    failure = missing_binary(report(outcome, reason))
    assert (failure is not None) is fails
    if fails:
        assert "make install" in failure and f"{ALLOW_MISSING}=1" in failure


@pytest.mark.parametrize("allowed, status, says", [(None, 1, "1 error"), ("1", 0, "1 skipped")])
def test_the_suites_hooks_fail_the_skip(tmp_path, allowed, status, says):
    """Through the suite's own conftest (loaded as a plugin), for a module
    whose virtual hub is missing."""
    probe = tmp_path / "test_probe.py"
    probe.write_text("import pytest\n"
                     "pytestmark = pytest.mark.skipif(True, reason='quorvel-hubsim is not built')\n"
                     "def test_needs_the_virtual_hub():\n    pass\n")
    env = {key: value for key, value in os.environ.items() if key != ALLOW_MISSING}
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    if allowed is not None:
        env[ALLOW_MISSING] = allowed
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                           "-p", "tests.conftest", "--rootdir", str(tmp_path), str(probe)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stdout + done.stderr
    assert says in done.stdout
