"""The type checker run over the stubs and over code that uses them, and
the generator of the method table (tools/gen_method_docs.py) loaded as a
module."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

from tests.support import ROOT

# One cache per environment (the sanitizer run has its own) and per worker of
# a parallel run (mypy does not share a cache between processes), kept in the
# build tree so that the next run finds it.
ENVIRONMENT = Path(sys.prefix).name
CACHE = ROOT / "build" / "mypy-cache" / ENVIRONMENT / os.environ.get("PYTEST_XDIST_WORKER", "main")


def examples_folder(name):
    """Where the examples of one document are written for the type checker:
    the same place each run, so that the cache stays valid, and one place
    per worker."""
    folder = ROOT / "build" / name / ENVIRONMENT / os.environ.get("PYTEST_XDIST_WORKER", "main")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def load_generator():
    loader_info = importlib.util.spec_from_file_location("gen_method_docs", ROOT / "tools" / "gen_method_docs.py")
    module = importlib.util.module_from_spec(loader_info)
    sys.modules[loader_info.name] = module  # dataclasses look their module up there
    loader_info.loader.exec_module(module)
    return module


def mypy(*args, cwd=ROOT, cache=CACHE):
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(cache), *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=600)
    return done.returncode, done.stdout + done.stderr
