"""The worker's side of dxfilter.batch: a task converts its documents in a
conversion process of the worker thread's own (dxfilter._child).  Kept in a
module of its own so that Dask sends the task function by reference, and
the conversion process lives from one task to the next."""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Optional

import dxfilter

MANIFEST_KEYS = ["path", "output", "result", "variant", "bytes_in", "bytes_out", "seconds", "message"]



def _package_root() -> str:
    return str(Path(dxfilter.__file__).resolve().parent.parent)


class _LineReader:
    """Lines from a pipe, each awaited for at most a given time."""

    def __init__(self, stream: Any) -> None:
        self._fd = stream.fileno()
        self._buffer = b""
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._fd, selectors.EVENT_READ)

    def close(self) -> None:
        self._selector.close()

    def readline(self, timeout: Optional[float]) -> Optional[bytes]:
        """A line; b"" at the end of the stream; None when the time ran out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self._buffer:
            remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not self._selector.select(remaining):
                return None
            chunk = os.read(self._fd, 65536)
            if not chunk:
                return b""
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line + b"\n"


def _exit_reason(returncode: int, stderr_text: str) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"the conversion crashed ({name})"
    last = stderr_text.strip().splitlines()[-1:] or [f"exit status {returncode}"]
    return f"the conversion process ended early ({last[0]})"


class _ConversionProcess:
    """A `python3 -m dxfilter._child` of this worker thread's own."""

    def __init__(self) -> None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in [_package_root(), env.get("PYTHONPATH", "")] if p)
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "dxfilter._child"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
            env=env,
        )
        self.reader = _LineReader(self.proc.stdout)

    def send(self, request: dict[str, Any]) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def end(self, kill: bool) -> str:
        """Stops the process; returns why it ended, as a failure says it."""
        if kill:
            self.proc.kill()
        self.reader.close()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()  # type: ignore[union-attr]
            except OSError:
                pass
        returncode = self.proc.wait()
        self.errors.seek(0)
        text = self.errors.read().decode(errors="replace")
        self.errors.close()
        return _exit_reason(returncode, text)


_local = threading.local()
_ready: list[_ConversionProcess] = []  # started ahead of the first task, for any thread to take


def start_conversion_processes(count: int) -> None:
    """Starts `count` conversion processes ahead of the first task, which
    then finds one ready instead of waiting for Python and the library to
    load."""
    _ready.extend(_ConversionProcess() for _ in range(count))


def job_paths(rel: str, settings: dict[str, Any]) -> tuple[str, str, str]:
    """The input, the output and the output relative to DST of the document
    `rel` (its path relative to SRC, parts joined by "/"): settings["src"]
    and settings["dst"] are SRC and DST as prefixes, settings["ext"] the
    format's extension."""
    out_rel = os.path.splitext(rel)[0] + settings["ext"]
    return settings["src"] + rel, settings["dst"] + out_rel, out_rel


def convert_group(names: str, settings: dict[str, Any]) -> tuple[str, list[str]]:
    """Converts one task's documents; runs on a worker.

    `names` are the documents' paths relative to SRC, separated by NUL (one
    string, which Dask sends as it is instead of walking it item by item).
    Returns the task's manifest lines (JSON, each ended by a newline), one
    per document in order, and the failure messages.  Documents are
    converted in a process of this worker thread's own, kept from task to
    task; one that crashes it or takes longer than settings["timeout"]
    seconds is tried settings["retries"] more times and then recorded as
    failed.
    """
    timeout = settings.get("timeout") or None
    retries = int(settings.get("retries", 1))
    jobs = [(rel, *job_paths(rel, settings)) for rel in names.split("\0")]
    results: list[Optional[dict[str, Any]]] = [None] * len(jobs)
    attempts = [0] * len(jobs)
    pending = list(range(len(jobs)))
    while pending:
        child: Optional[_ConversionProcess] = getattr(_local, "child", None)
        if child is None and _ready:
            try:
                child = _local.child = _ready.pop()
            except IndexError:  # another thread took the last one
                pass
        if child is None or child.proc.poll() is not None:
            if child is not None:
                child.end(kill=False)
            child = _local.child = _ConversionProcess()
        request = {
            "to": settings["to"],
            "options": settings.get("options", {}),
            "jobs": [[jobs[i][1], jobs[i][2]] for i in pending],
        }
        done = 0  # of `pending`, in order
        reason = None
        try:
            child.send(request)
            while done < len(pending):
                line = child.reader.readline(timeout)
                if line is None:
                    reason = f"timed out after {settings.get('timeout')} s"
                    break
                if not line:
                    break
                entry = json.loads(line)
                results[pending[entry.pop("i")]] = entry
                done += 1
        except BrokenPipeError:
            pass
        if done == len(pending):
            break
        _local.child = None
        ended = child.end(kill=True)
        reason = reason or ended
        failing = pending[done]
        _remove_temporary(jobs[failing][2], child.proc.pid)
        attempts[failing] += 1
        if attempts[failing] > retries:
            tries = f" ({attempts[failing]} attempts)" if attempts[failing] > 1 else ""
            results[failing] = {
                "result": "failed",
                "variant": "",
                "bytes_in": size_of(jobs[failing][1]),
                "bytes_out": 0,
                "seconds": 0.0,
                "message": f"{jobs[failing][1]}: {reason}{tries}",
            }
            pending = pending[done + 1 :]
        else:
            pending = pending[done:]
    lines = []
    failures = []
    for (rel, _src, _dst, out_rel), entry in zip(jobs, results):
        assert entry is not None
        line = {"path": rel, "output": out_rel}
        line.update((k, entry.get(k)) for k in MANIFEST_KEYS[2:])
        lines.append(json.dumps(line) + "\n")
        if line["result"] != "ok":
            failures.append(line["message"])
    return "".join(lines), failures


def _remove_temporary(output: str, pid: int) -> None:
    """Removes what a conversion process that died left of `output`: the
    temporary file libdxconv writes beside the target (a symbolic link
    followed), named as dxconv/output_file.cpp names it."""
    target = os.path.realpath(output) if os.path.islink(output) else output
    head, tail = os.path.split(target)
    try:
        os.unlink(os.path.join(head, f".{tail}.{pid}.dxconv-tmp"))
    except OSError:
        pass


def size_of(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0
