"""Imported by the process that forks the workers of dxfilter.batch's local
cluster, and by no other: each worker it forks makes its first conversion
process ready as a fork of itself, at once, before Dask's worker starts (and
with it the threads that would make a fork unsafe)."""

import contextlib
import importlib
import multiprocessing
import platform
from multiprocessing import util

import dask.config
from distributed.versions import get_versions

from dxfilter import _local  # noqa: F401  (the workers' class, loaded once here)
from dxfilter._worker import fork_conversion_process

# What every worker would do on its way to its first task, done once here
# for the workers to inherit (5 ms a worker).  A worker registers with the
# versions of Python's platform and of its packages: the processor's name is
# found by running `uname -p`, a fork and an exec, and the optional packages
# that are not installed are looked for in every directory of sys.path, each
# listed once a process.  And it imports, as it starts, its HTTP routes (as
# Dask's settings name them) and two modules of Dask's and Tornado's.
platform.uname().processor
get_versions()
for _name in ["tornado.platform.asyncio", "distributed.counter", *dask.config.get("distributed.worker.http.routes", [])]:
    with contextlib.suppress(ImportError):
        importlib.import_module(_name)


def _on_fork(_hook: object) -> None:
    # A program that calls run() may later start processes of its own
    # through multiprocessing's fork server, which may be this one.
    if multiprocessing.current_process().name.startswith("Dask Worker process"):
        fork_conversion_process()


class _Hook:
    """What the hook hangs on: multiprocessing keeps it by a weak reference."""


_hook = _Hook()
util.register_after_fork(_hook, _on_fork)
