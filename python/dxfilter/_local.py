"""The worker of dxfilter.batch's local cluster.  Kept apart from batch.py,
which must not import Dask before it has started the process that forks
the workers, and from _worker.py, which remote workers import too."""

from __future__ import annotations

import logging
from typing import Any

from distributed import Worker
from distributed.utils import silence_logging

from dxfilter._worker import end_conversion_processes, share_conversion_process, start_conversion_processes


class ConvertingWorker(Worker):
    """A Dask worker whose threads share one conversion process, started
    as the worker starts, while it registers with the scheduler and the
    first tasks are sent."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        # Only critical lines, as the cluster has them in the batch: Dask
        # quiets only its nanny's logger in a worker process, and a worker
        # that starts after others were killed (a stop signal sent to the
        # whole group as they start) would say on standard error that it
        # purges their directories, as it makes its own.
        silence_logging(logging.CRITICAL)
        super().__init__(*args, **kwargs)
        share_conversion_process()
        start_conversion_processes(1)

    async def close(self, *args: Any, **kwargs: Any) -> Any:
        end_conversion_processes()
        return await super().close(*args, **kwargs)
