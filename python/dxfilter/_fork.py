"""A process forked to do one thing and end, never returning into the
program it was forked from (its `finally`, `atexit` and buffered output
are the program's)."""

from __future__ import annotations

import os
import signal
import sys
import traceback
from typing import Callable, Optional

# The signals that stop a command, and that a terminal sends a whole
# process group (Ctrl-C, a closed terminal) or a user or a service manager
# sends a process or a group.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def fork_to(body: Callable[[], int], report: bool = False,
            signals: Optional[dict[int, signal.Handlers]] = None) -> int:
    """Forks; the child runs `body` and exits with what it returns (the code
    of a SystemExit it raises; 1 on any other error, whose traceback goes to
    standard error with `report`).  Returns the child's process id.

    The child takes the stop signals as `signals` says, and those it does
    not name as the system would (or ignored, if they are here): a
    program's own handler runs its code, which has no place in the child.
    The stop signals are held back meanwhile, so one sent to the group as
    it forks reaches the child once it is set to take it, and never the
    program's handler in the child while Python sets the child up (where
    what a handler raises is lost, and said to be on standard error)."""
    sys.stdout.flush()
    sys.stderr.flush()
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        pid = os.fork()
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        raise
    if pid:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        return pid
    code = 1
    try:
        for sig in STOP_SIGNALS:
            handler = (signals or {}).get(sig)
            if handler is None:
                handler = signal.SIG_IGN if signal.getsignal(sig) == signal.SIG_IGN else signal.SIG_DFL
            signal.signal(sig, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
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
