"""The distribution: tools/build-wheel (what `make wheel` runs) gives an
sdist and a manylinux wheel that needs nothing newer than glibc 2.28, and
that wheel installs into a fresh environment with no compiler in reach and
runs from there: the example session against the virtual hub it ships, the
tool, and the stub check."""

import io
import os
import platform
import re
import shutil
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

from tests.packaging.conftest import PLAIN_RUN, run
from tests.support import ROOT

VERSION = "%d.%d" % sys.version_info[:2]  # the wheel is built for the interpreter running the suite
TAG = "cp%d%d" % sys.version_info[:2]

pytestmark = [
    PLAIN_RUN,
    # One worker of a parallel run builds the wheel for all of them: the
    # build tree (build/wheel-VERSION) is one per interpreter version.
    pytest.mark.xdist_group("wheel"),
]

# The newest symbol version of each system library that glibc 2.28's
# baseline (manylinux_2_28) allows; the wheel's files may need no newer.
BASELINE = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}


def needed_versions(data):
    """{library: [version names]} that an ELF file needs of shared libraries."""
    elf = ELFFile(io.BytesIO(data))
    needs = {}
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for library, versions in section.iter_versions():
                needs[library.name] = [v.name for v in versions]
    return needs


def too_new(version_name):
    family, _, number = version_name.partition("_")
    limit = BASELINE.get(family)
    if limit is None or not re.fullmatch(r"[\d.]+", number):
        return True  # GLIBC_PRIVATE, or a library outside the baseline: a finding too
    return tuple(map(int, number.split("."))) > limit


def elf_files(wheel):
    with zipfile.ZipFile(wheel) as z:
        for name in z.namelist():
            data = z.read(name)
            if data[:4] == b"\x7fELF":
                yield name, data


def test_the_wheel_is_manylinux_and_the_sdist_builds_it(dist, wheel):
    # name-version-python-abi-platforms, the platforms dot-separated: every
    # one a manylinux baseline no newer than glibc 2.28, manylinux2014 among them.
    match = re.fullmatch(rf"quorvellinkhub-[\d.]+-{TAG}-{TAG}-([\w.]+)\.whl", wheel.name)
    assert match, wheel.name
    platforms = match[1].split(".")
    machine = platform.machine()
    assert f"manylinux2014_{machine}" in platforms, platforms
    for tag in platforms:
        legacy = re.fullmatch(rf"manylinux2014_{machine}", tag)
        glibc = re.fullmatch(rf"manylinux_2_(\d+)_{machine}", tag)
        assert legacy or (glibc and int(glibc[1]) <= 28), tag
    names = zipfile.ZipFile(wheel).namelist()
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


def test_nothing_in_the_wheel_needs_more_than_glibc_2_28(wheel):
    """The extension needs only old symbol versions of libc and libstdc++;
    the two programs need no shared library at all (linked statically), so
    they start on any Linux of the machine's architecture."""
    files = dict(elf_files(wheel))
    assert len(files) == 3, sorted(files)
    for name, data in files.items():
        needs = needed_versions(data)
        newer = {lib: [v for v in versions if too_new(v)] for lib, versions in needs.items()}
        assert not any(newer.values()), f"{name} needs {newer}"
        if name.endswith(".so"):
            assert needs, f"{name}: no versioned symbols read (the check would pass anything)"
        else:
            elf = ELFFile(io.BytesIO(data))
            dynamic = elf.get_section_by_name(".dynamic")
            needed = [t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED"] if dynamic else []
            assert needed == [] and elf.get_section_by_name(".interp") is None, f"{name} loads {needed}"


@pytest.mark.parametrize("version, result", [
    ("GLIBC_2.17", False), ("GLIBC_2.28", False), ("GLIBC_2.29", True), ("GLIBC_2.35", True),
    ("GLIBCXX_3.4.25", False), ("GLIBCXX_3.4.31", True), ("CXXABI_1.3.9", False), ("CXXABI_1.3.15", True),
    ("GCC_3.0", False), ("GLIBC_PRIVATE", True), ("OTHER_1.0", True),
])
def test_the_baseline_check_tells_new_versions(version, result):
    assert too_new(version) is result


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
def installed(wheel, bare_path, tmp_path_factory):
    """A fresh environment with the repaired wheel (and the typing extra,
    and mypy for the stub check), binary packages only."""
    env_dir = tmp_path_factory.mktemp("fresh") / "env"
    env = {k: v for k, v in os.environ.items() if k not in ("QLH_HUBSIM", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = bare_path
    env["CC"] = env["CXX"] = "/nonexistent/compiler"
    run([f"python{VERSION}", "-m", "venv", env_dir], env=env)
    run([env_dir / "bin" / "python", "-m", "pip", "install", "-q", "--only-binary", ":all:",
         f"{wheel}[typing]", "mypy"], env=env)
    return env_dir, env


def test_the_installed_wheel_runs_the_demo_and_the_tool(installed, tmp_path):
    env_dir, env = installed
    python = env_dir / "bin" / "python"
    # Imports come from the fresh environment, not from this checkout.
    where = run([python, "-c", "import QuorvelLinkHub, quorvel_link; print(QuorvelLinkHub.__file__); "
                               "print(quorvel_link.__file__)"], env=env, cwd=tmp_path).stdout.split()
    assert all(Path(p).is_relative_to(env_dir) for p in where), where
    demo = run([python, ROOT / "examples" / "session.py"], env=env, cwd=tmp_path)
    assert "virtual hub on" in demo.stdout and "stimulation stopped" in demo.stdout
    assert "removed now (--history PATH keeps it)" in demo.stdout
    kept = tmp_path / "kept" / "history.csv"
    kept.parent.mkdir()
    demo = run([python, ROOT / "examples" / "session.py", "--history", kept], env=env, cwd=tmp_path)
    assert f"the export is kept in {kept}" in demo.stdout
    assert kept.read_text(encoding="utf-8").startswith("Timestamp,Record,")
    version = run([env_dir / "bin" / "quorvel-link", "--version"], env=env, cwd=tmp_path)
    assert version.stdout.startswith("quorvel-link ")


def test_the_installed_stubs_match_the_installed_module(installed, tmp_path):
    env_dir, env = installed
    run([env_dir / "bin" / "python", "-m", "mypy.stubtest", "QuorvelLinkHub", "--concise"],
        env=env, cwd=tmp_path)
