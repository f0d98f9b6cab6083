"""A process forked to do one thing and end, never returning into the
program it was forked from (its `finally`, `atexit` and buffered output
are the program's)."""

from __future__ import annotations

import os
import sys
import traceback
from typing import Callable


def fork_to(body: Callable[[], int], report: bool = False) -> int:
    """Forks; the child runs `body` and exits with what it returns (the code
    of a SystemExit it raises; 1 on any other error, whose traceback goes to
    standard error with `report`).  Returns the child's process id."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid:
        return pid
    code = 1
    try:
        code = body()
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 0
    except BaseException:
        if report:
            traceback.print_exc()
    finally:
        if report:
            sys.stderr.flush()
        os._exit(code)
