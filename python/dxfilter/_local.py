"""The worker of dxfilter.batch's local cluster.  Kept apart from batch.py,
which must not import Dask before it has started the process that forks
the workers, and from _worker.py, which remote workers import too."""

from __future__ import annotations

import platform
from typing import Any

from distributed import Worker
from distributed.versions import get_versions

from dxfilter._worker import end_conversion_processes, start_conversion_processes


# A worker registers with the versions of Python's platform and of its
# packages.  The processor's name is found by running `uname -p`, a fork and
# an exec; and the optional packages that are not installed are looked for
# in every directory of sys.path, each listed once a process: 3 ms on the
# way to every worker's first task.  The fork server imports this module
# before it forks the workers, which inherit the answer and the listings.
platform.uname().processor
get_versions()


class ConvertingWorker(Worker):
    """A Dask worker that starts the conversion process of each of its
    threads as it starts, while it registers with the scheduler and the
    first tasks are sent."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        start_conversion_processes(self.state.nthreads)

    async def close(self, *args: Any, **kwargs: Any) -> Any:
        end_conversion_processes()
        return await super().close(*args, **kwargs)
