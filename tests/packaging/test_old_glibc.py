"""The wheel on an older system than the one it was built on: installed
into a fresh environment in a Debian 11 tree (glibc 2.31, its own CPython
3.13 built there: tools/bullseye-python), where the suite's parts that
need no browser, no type checker and no compiler (driver, session,
lifecycle, virtual hub, tool) run against the installed module, guardian
and virtual hub."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings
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
    tree = ROOT / "tools" / "bullseye-python"
    run([tree, "setup"], timeout=1800)
    wheels = wheelhouse(tmp_path / "wheels", wheel)
    env_dir = tmp_path / "env"
    python = env_dir / "bin" / "python"
    keep = ("PATH", "HOME", "LANG", "TERM")
    env = {k: v for k, v in os.environ.items() if k in keep}
    env.update(TMPDIR=str(tmp_path), HYPOTHESIS_PROFILE=os.environ.get("HYPOTHESIS_PROFILE", "default"))

    def in_tree(script, **kwargs):
        return subprocess.run([str(tree), "run", "-b", str(tmp_path), "sh", "-c", script], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=1800, **kwargs)

    done = in_tree(f"""
        set -e
        getconf GNU_LIBC_VERSION
        {TREE_PYTHON} -m venv {env_dir}
        {python} -m pip install -q --disable-pip-version-check --no-index --find-links {wheels} \\
            QuorvelLinkHub {' '.join(TEST_PACKAGES)}
        {python} -c 'import QuorvelLinkHub, quorvel_link.hubsim as h; print(QuorvelLinkHub.__file__, h.find_hubsim())'
    """)
    assert done.returncode == 0, done.stdout + done.stderr
    libc, where = done.stdout.splitlines()
    assert libc == "glibc 2.31", libc
    module, hubsim = where.split()
    assert module.startswith(str(env_dir)) and hubsim.startswith(str(env_dir)), where

    # The parts as a whole, then what failed once more on its own: a test
    # that fails only beside many others on a busy machine is named in a
    # warning; one that fails again fails this test.
    pytest_cmd = (f"cd {tmp_path} && exec {python} -m pytest -q -o cache_dir={tmp_path / 'cache'} "
                  f"--rootdir {ROOT} -c {ROOT / 'pyproject.toml'} ")
    cores = os.cpu_count() or 1
    workers = cores if cores >= 8 else 2 * cores  # as `make test` runs them: most tests wait
    first = in_tree(pytest_cmd + f"-n {workers} " + " ".join(str(ROOT / part) for part in PARTS))
    summary = first.stdout.splitlines()[-1] if first.stdout else ""
    counts = {word: int(n) for n, word in re.findall(r"(\d+) (passed|failed|skipped|error)", summary)}
    assert counts.get("passed", 0) + counts.get("failed", 0) > 2000, first.stdout[-3000:] + first.stderr
    if first.returncode != 0:
        failed = re.findall(r"^FAILED (\S+)", first.stdout, re.M)
        assert failed and "error" not in counts, first.stdout[-3000:] + first.stderr
        again = in_tree(pytest_cmd + "--lf " + " ".join(str(ROOT / part) for part in PARTS))
        assert again.returncode == 0, f"failed twice on glibc 2.31:\n{again.stdout[-5000:]}"
        warnings.warn(f"on glibc 2.31 these failed once and passed alone: {failed}", stacklevel=1)
