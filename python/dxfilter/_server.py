"""Imported by the process that forks the workers of dxfilter.batch's local
cluster, and by no other: each worker it forks makes its first conversion
process ready as a fork of itself, at once, before Dask's worker starts (and
with it the threads that would make a fork unsafe)."""

import multiprocessing
from multiprocessing import util

from dxfilter import _local  # noqa: F401  (the workers' class, loaded once here)
from dxfilter._worker import fork_conversion_process


def _on_fork(_hook: object) -> None:
    # A program that calls run() may later start processes of its own
    # through multiprocessing's fork server, which may be this one.
    if multiprocessing.current_process().name.startswith("Dask Worker process"):
        fork_conversion_process()


class _Hook:
    """What the hook hangs on: multiprocessing keeps it by a weak reference."""


_hook = _Hook()
util.register_after_fork(_hook, _on_fork)
