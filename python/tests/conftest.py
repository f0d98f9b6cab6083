"""Where the build is: $DXFILTER_BUILD (default build/), whose python/
holds the package under test and whose bin/ holds dxconv."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("DXFILTER_BUILD", ROOT / "build")).resolve()
sys.path.insert(0, str(BUILD / "python"))

EXAMPLES = sorted((ROOT / "examples").glob("*.dx"))
FORMATS = ["text", "html", "rtf", "trace", "md", "json", "odt", "fodt"]


def dxconv_output(path: Path, to: str, *extra: str) -> bytes:
    """What the dxconv command writes for `path`."""
    done = subprocess.run(
        [str(BUILD / "bin" / "dxconv"), "-t", to, *extra, str(path)], capture_output=True, check=True, timeout=60
    )
    return done.stdout


@pytest.fixture(scope="session")
def dxconv_bin() -> Path:
    return BUILD / "bin" / "dxconv"


@pytest.fixture(scope="session")
def dxgen_tree_bin() -> Path:
    path = BUILD / "bin" / "dxgen-tree"
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


def too_deep(top: Path) -> str:
    """Directories one inside the other under `top`, each named with 200
    'd's, down to the first whose path is too long for the system to open
    (made relative to its parent, which can be).  As root reads every
    directory whatever its mode, that is a directory nobody can read.
    Returns its path."""
    name = "d" * 200
    path = str(top)
    at = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while len(path) < os.pathconf("/", "PC_PATH_MAX"):
            os.mkdir(name, dir_fd=at)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = deeper
            path += "/" + name
    finally:
        os.close(at)
    return path
