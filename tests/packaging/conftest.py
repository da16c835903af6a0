"""The wheel that tools/build-wheel (what `make wheel` runs) makes for the
interpreter running the suite, built once per run and shared by the tests
that install it here and on an older system."""

import os
import subprocess
import sys

import pytest

from tests.support import ROOT


def run(argv, timeout=600, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, **kwargs)
    assert done.returncode == 0, f"{argv}:\n{done.stdout}\n{done.stderr}"
    return done


# The wheels are built and tried in the plain run only.
PLAIN_RUN = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or sys.flags.dev_mode,
                               reason="packaging, tested in the plain run (make test)")


@pytest.fixture(scope="session")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run([ROOT / "tools" / "build-wheel", sys.executable, out], cwd=ROOT)
    return out


@pytest.fixture(scope="session")
def wheel(dist):
    [found] = dist.glob("*.whl")
    return found
