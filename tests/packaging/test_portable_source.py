"""The module's sources (src/) hold nothing of one platform outside the
places made for it: each file compiles for macOS (libc++, no libstdc++
extensions) and for Windows (no POSIX), with zig's bundled clang and
C libraries (PyPI's ziglang), against this interpreter's headers."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from tests.support import ROOT

pytest.importorskip("ziglang")

SOURCES = sorted((ROOT / "src").rglob("*.cpp"))


def python_headers(folder, windows):
    """This interpreter's headers, with its own pyconfig.h in place of
    Debian's multiarch one (which knows Linux targets only); as a Windows
    build sees them, without the POSIX headers a Windows build does not
    have and with Windows' threads."""
    include = folder / "python"
    shutil.copytree(sysconfig.get_paths()["include"], include)
    config = include / "pyconfig.h"
    text = config.read_text()
    if "multiarch" in text:
        version = "%d.%d" % sys.version_info[:2]
        text = (Path("/usr/include") / sysconfig.get_config_var("MULTIARCH") / f"python{version}"
                / "pyconfig.h").read_text()
    if windows:
        text = re.sub(r"^#define (HAVE_SYS_SELECT_H|HAVE_PTHREAD_H)\b.*$", "/* not on Windows */", text, flags=re.M)
        text += "\n#define NT_THREADS 1\n"
    config.write_text(text)
    return include


@pytest.mark.parametrize("target", ["x86_64-macos", "x86_64-windows-gnu"])
def test_every_source_file_compiles_for_another_platform(target, tmp_path):
    python = python_headers(tmp_path, windows="windows" in target)
    # "protocol/..." resolves to src/protocol, as in the CMake build.
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "protocol").symlink_to(ROOT / "src" / "protocol")
    env = {**os.environ, "ZIG_LOCAL_CACHE_DIR": str(tmp_path / "zig-cache")}
    out = tmp_path / "out"  # the assembly, looked at by nobody
    out.mkdir()

    def compile_one(source):
        done = subprocess.run(
            [sys.executable, "-m", "ziglang", "c++", "-target", target, "-std=c++20", "-S",
             "-o", str(out / (source.relative_to(ROOT).as_posix().replace("/", "_") + ".s")),
             f"-I{ROOT / 'src'}", f"-I{tmp_path / 'include'}", f"-I{python}", '-DQLH_VERSION="0"', str(source)],
            capture_output=True, text=True, env=env, cwd=out, timeout=600)
        return source, done

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        failed = [f"{source.relative_to(ROOT)}:\n{done.stderr}"
                  for source, done in pool.map(compile_one, SOURCES) if done.returncode != 0]
    assert SOURCES
    assert not failed, "\n".join(failed)
