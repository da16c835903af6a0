"""The wheel on an older system than the one it was built on: installed
into a fresh environment in a Debian 11 tree (glibc 2.31, its own CPython
3.13 built there: tools/bullseye-python), where the suite's parts that
need no browser, no type checker and no compiler (driver, session,
lifecycle, virtual hub, tool) run against the installed module, guardian
and virtual hub."""

import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

from tests.packaging.conftest import PLAIN_RUN, run
from tests.support import ROOT

TREE_PYTHON = "/opt/python3.13/bin/python3.13"
PARTS = ["tests/driver", "tests/session", "tests/lifecycle", "tests/hubsim", "tests/cli"]
# What those parts import beside the package (pyserial comes with it); the
# console's server packages for the type check of the session layer.
TEST_PACKAGES = ["pytest", "pytest-xdist", "hypothesis", "matplotlib", "mypy", "types-pyserial", "starlette", "uvicorn"]

pytestmark = [
    PLAIN_RUN,
    pytest.mark.xdist_group("wheel"),  # with the other tests of the wheel: one build
    pytest.mark.skipif(sys.version_info[:2] != (3, 13),
                       reason="the Debian 11 tree's interpreter is CPython 3.13: runs in `make test PYVER=3.13`"),
    pytest.mark.skipif(os.geteuid() != 0, reason="the Debian 11 tree needs root (debootstrap, chroot)"),
]


def wheelhouse(folder, wheel):
    """The wheel and binary wheels of the test packages for CPython 3.13 on
    glibc 2.31, fetched here: the tree's interpreter has no ssl, and pip
    there installs from this folder only."""
    folder.mkdir()
    shutil.copy(wheel, folder)
    platforms = [arg for minor in range(31, 16, -1) for arg in ("--platform", f"manylinux_2_{minor}_x86_64")]
    run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--dest", folder,
         "--only-binary", ":all:", "--python-version", "3.13", "--implementation", "cp", "--abi", "cp313",
         *platforms, "--platform", "manylinux2014_x86_64", "pyserial", *TEST_PACKAGES], timeout=600)
    return folder


@pytest.fixture
def short_tmp_path():
    """A folder with a short path: the inner suite's own temporary folders
    inside it hold Unix sockets, whose paths are limited to 107 bytes."""
    with tempfile.TemporaryDirectory(prefix="qlh-", dir="/tmp") as folder:
        yield Path(folder)


def test_the_suite_passes_from_the_wheel_on_glibc_2_31(wheel, short_tmp_path):
    tmp_path = short_tmp_path
    run([ROOT / "tools" / "bullseye-python", "setup"], timeout=1800)
    wheels = wheelhouse(tmp_path / "wheels", wheel)
    env_dir = tmp_path / "env"
    python = env_dir / "bin" / "python"
    script = f"""
        set -e
        getconf GNU_LIBC_VERSION
        {TREE_PYTHON} -m venv {env_dir}
        {python} -m pip install -q --disable-pip-version-check --no-index --find-links {wheels} \\
            QuorvelLinkHub {' '.join(TEST_PACKAGES)}
        cd {tmp_path}
        {python} -c 'import QuorvelLinkHub, quorvel_link.hubsim as h; print(QuorvelLinkHub.__file__, h.find_hubsim())'
        exec {python} -m pytest -q -p no:cacheprovider -n {os.cpu_count()} --rootdir {ROOT} \\
            -c {ROOT / "pyproject.toml"} {' '.join(str(ROOT / part) for part in PARTS)}
    """
    keep = ("PATH", "HOME", "LANG", "TERM")
    env = {k: v for k, v in os.environ.items() if k in keep}
    env.update(TMPDIR=str(tmp_path), HYPOTHESIS_PROFILE=os.environ.get("HYPOTHESIS_PROFILE", "default"))
    done = run([ROOT / "tools" / "bullseye-python", "run", "-b", tmp_path, "sh", "-c", script],
               env=env, cwd=tmp_path, timeout=1800)
    lines = done.stdout.splitlines()
    assert lines[0] == "glibc 2.31", lines[0]
    module, hubsim = lines[1].split()
    assert module.startswith(str(env_dir)) and hubsim.startswith(str(env_dir)), lines[1]
    summary = lines[-1]
    assert re.fullmatch(r"\d+ passed(, \d+ skipped)? in .*", summary), done.stdout[-3000:]
    assert int(summary.split()[0]) > 2000, summary  # all of those parts ran
