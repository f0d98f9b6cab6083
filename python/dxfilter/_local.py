"""The worker of dxfilter.batch's local cluster.  Kept apart from batch.py,
which must not import Dask before it has started the process that forks
the workers, and from _worker.py, which remote workers import too."""

from __future__ import annotations

import platform
from typing import Any

from distributed import Worker

from dxfilter._worker import end_conversion_processes, start_conversion_processes


# A worker names the processor among the versions it registers with, which
# platform finds by running `uname -p`: a fork and an exec on the way to
# every worker's first task.  The fork server imports this module before it
# forks the workers, which inherit the answer.
platform.uname().processor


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
