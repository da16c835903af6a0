"""The distribution: tools/build-wheel (what `make wheel` runs) gives an
sdist and a manylinux wheel, and that wheel installs into a fresh
environment with no compiler in reach and runs from there: the example
session against the virtual hub it ships, the tool, and the stub check."""

import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from tests.support import ROOT

VERSION = "%d.%d" % sys.version_info[:2]  # the wheel is built for the interpreter running the suite
TAG = "cp%d%d" % sys.version_info[:2]

pytestmark = [
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or sys.flags.dev_mode,
                       reason="packaging, tested in the plain run (make test)"),
    # One worker of a parallel run builds the wheel for all of them: the
    # build tree (build/wheel-VERSION) is one per interpreter version.
    pytest.mark.xdist_group("wheel"),
]


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=600, **kwargs)
    assert done.returncode == 0, f"{argv}:\n{done.stdout}\n{done.stderr}"
    return done


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run([ROOT / "tools" / "build-wheel", sys.executable, out], cwd=ROOT)
    return out


@pytest.fixture(scope="module")
def bare_path(tmp_path_factory):
    """A PATH with the base interpreter and nothing else: no gcc, g++, cc,
    cmake or make."""
    folder = tmp_path_factory.mktemp("bin")
    base = Path(os.path.realpath(sys.executable))
    (folder / f"python{VERSION}").symlink_to(base)
    path = str(folder)
    for compiler in ("gcc", "g++", "cc", "c++", "clang", "cmake", "make", "ninja"):
        assert shutil.which(compiler, path=path) is None
    return path


@pytest.fixture(scope="module")
def installed(dist, bare_path, tmp_path_factory):
    """A fresh environment with the repaired wheel (and the typing extra,
    and mypy for the stub check), binary packages only."""
    env_dir = tmp_path_factory.mktemp("fresh") / "env"
    env = {k: v for k, v in os.environ.items() if k not in ("QLH_HUBSIM", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = bare_path
    env["CC"] = env["CXX"] = "/nonexistent/compiler"
    run([f"python{VERSION}", "-m", "venv", env_dir], env=env)
    wheel = next(dist.glob("*.whl"))
    run([env_dir / "bin" / "python", "-m", "pip", "install", "-q", "--only-binary", ":all:",
         f"{wheel}[typing]", "mypy"], env=env)
    return env_dir, env


def test_the_wheel_is_manylinux_and_the_sdist_builds_it(dist):
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1
    assert re.fullmatch(rf"quorvellinkhub-[\d.]+-{TAG}-{TAG}-manylinux_\d+_\d+_{platform.machine()}\.whl",
                        wheels[0].name), wheels[0].name
    names = zipfile.ZipFile(wheels[0]).namelist()
    assert any(re.fullmatch(rf"QuorvelLinkHub\.cpython-{TAG[2:]}-.*\.so", n) for n in names)
    assert any(n.endswith(".data/scripts/quorvel-hubsim") for n in names)
    assert "quorvel_link/lifecycle/quorvel-guardian" in names
    assert "QuorvelLinkHub-stubs/__init__.pyi" in names
    sdists = list(dist.glob("*.tar.gz"))
    assert len(sdists) == 1
    members = {m.split("/", 1)[-1] for m in tarfile.open(sdists[0]).getnames()}
    assert {"pyproject.toml", "CMakeLists.txt", "python/quorvel_link/cli.py", "examples/session.py",
            "guardian/CMakeLists.txt", "native/CMakeLists.txt"} <= members
    assert not any(m.startswith((".venv", "build/")) for m in members)


def test_the_installed_wheel_runs_the_demo_and_the_tool(installed, tmp_path):
    env_dir, env = installed
    python = env_dir / "bin" / "python"
    # Imports come from the fresh environment, not from this checkout.
    where = run([python, "-c", "import QuorvelLinkHub, quorvel_link; print(QuorvelLinkHub.__file__); "
                               "print(quorvel_link.__file__)"], env=env, cwd=tmp_path).stdout.split()
    assert all(Path(p).is_relative_to(env_dir) for p in where), where
    demo = run([python, ROOT / "examples" / "session.py"], env=env, cwd=tmp_path)
    assert "virtual hub on" in demo.stdout and "stimulation stopped" in demo.stdout
    version = run([env_dir / "bin" / "quorvel-link", "--version"], env=env, cwd=tmp_path)
    assert version.stdout.startswith("quorvel-link ")


def test_the_installed_stubs_match_the_installed_module(installed, tmp_path):
    env_dir, env = installed
    run([env_dir / "bin" / "python", "-m", "mypy.stubtest", "QuorvelLinkHub", "--concise"],
        env=env, cwd=tmp_path)
