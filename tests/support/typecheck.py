"""The type checker run over the stubs and over code that uses them, and
the generator of the method table (tools/gen_method_docs.py) loaded as a
module."""

import importlib.util
import subprocess
import sys
from pathlib import Path

from tests.support import ROOT

# One cache per environment (the sanitizer run has its own), kept in the build tree.
CACHE = ROOT / "build" / "mypy-cache" / Path(sys.prefix).name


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
