"""The worker's side of dxfilter.batch: a task converts its documents in a
conversion process of the worker thread's own (dxfilter._child).  Kept in a
module of its own so that Dask sends the task function by reference, and
the conversion process lives from one task to the next."""

from __future__ import annotations

import collections
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Optional

import dxfilter
from dxfilter._child import job_paths, manifest_line



def _package_root() -> str:
    return str(Path(dxfilter.__file__).resolve().parent.parent)


class _LineReader:
    """Lines from a pipe, each awaited for at most a given time.

    It looks at the pipe in short sleeps instead of waiting on it: a
    conversion process writes a line per document, and waking a reader that
    waits on the pipe costs the writer more than the conversion of a small
    document takes on a virtual machine (one CPU sending another an
    interrupt).  Sleeps start at a millisecond and grow to 20 while nothing
    comes, so a long document costs few looks and a line is seen at most a
    few milliseconds late."""

    _FIRST_SLEEP = 0.001
    _LONGEST_SLEEP = 0.02

    def __init__(self, stream: Any) -> None:
        self._fd = stream.fileno()
        os.set_blocking(self._fd, False)
        self._buffer = b""

    def readline(self, timeout: Optional[float]) -> Optional[bytes]:
        """A line; b"" at the end of the stream; None when the time ran out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        sleep = self._FIRST_SLEEP
        while b"\n" not in self._buffer:
            try:
                chunk = os.read(self._fd, 65536)
            except BlockingIOError:
                if deadline is None:
                    time.sleep(sleep)
                else:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return None
                    time.sleep(min(sleep, remaining))
                sleep = min(2 * sleep, self._LONGEST_SLEEP)
                continue
            if not chunk:
                return b""
            self._buffer += chunk
            sleep = self._FIRST_SLEEP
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


class _Forked:
    """What _ConversionProcess uses of a Popen, for a conversion process
    that is a fork of the worker (see fork_conversion_process)."""

    def __init__(self, pid: int, stdin: Any, stdout: Any) -> None:
        self.pid = pid
        self.stdin = stdin
        self.stdout = stdout
        self.returncode: Optional[int] = None
        self._lock = threading.Lock()  # a pid is killed only until it is reaped

    def _reaped(self, flags: int) -> Optional[int]:
        with self._lock:
            if self.returncode is None:
                pid, status = os.waitpid(self.pid, flags)
                if pid:
                    self.returncode = os.waitstatus_to_exitcode(status)
            return self.returncode

    def poll(self) -> Optional[int]:
        return self._reaped(os.WNOHANG)

    def wait(self) -> int:
        while self._reaped(os.WNOHANG) is None:
            time.sleep(0.001)
        return self.returncode  # type: ignore[return-value]

    def kill(self) -> None:
        with self._lock:
            if self.returncode is None:
                os.kill(self.pid, signal.SIGKILL)


class _ConversionProcess:
    """A `python3 -m dxfilter._child` of this worker thread's own, or a
    fork of the worker that serves as one (`forked`)."""

    def __init__(self, forked: Optional[_Forked] = None, errors: Any = None) -> None:
        if forked is not None:
            self.errors = errors
            self.proc: Any = forked
            self.reader = _LineReader(forked.stdout)
            _running.add(self)
            return
        import dask.config  # a worker's: Dask is there

        env = dict(os.environ)
        # Dask's nanny sets this on its workers so that what they free goes
        # back to the system.  It also keeps malloc from raising its mmap
        # threshold, so the 128 KiB output block of every document here
        # would be an mmap, a munmap and fresh page faults: a tenth more
        # time a document.  A conversion process holds a few MB at most.
        dask_trim = dask.config.get("distributed.nanny.pre-spawn-environ", {}).get("MALLOC_TRIM_THRESHOLD_")
        if env.get("MALLOC_TRIM_THRESHOLD_") == str(dask_trim):
            del env["MALLOC_TRIM_THRESHOLD_"]
        env["PYTHONPATH"] = os.pathsep.join(p for p in [_package_root(), env.get("PYTHONPATH", "")] if p)
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "dxfilter._child", str(os.getpid())],  # the worker it ends with
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.errors,
            env=env,
        )
        self.reader = _LineReader(self.proc.stdout)
        _running.add(self)

    def send(self, request: dict[str, Any]) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def end(self, kill: bool) -> str:
        """Stops the process; returns why it ended, as a failure says it."""
        _running.discard(self)
        if kill:
            self.proc.kill()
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


class _Turn:
    """A request sent to the shared conversion process (see _Shared)."""

    __slots__ = ("child",)

    def __init__(self, child: _ConversionProcess) -> None:
        self.child = child


class _Shared:
    """The conversion process that the threads of a local worker share.

    A thread sends its task's request as soon as it has the task, and the
    process serves the requests in the order they came: it goes from one
    task's last document to the next task's first without waiting for the
    worker to end the one task and start the other, as a process of each
    thread's own would.  Replies come in the same order, so each thread
    reads its own in turn, once the threads before it have read theirs: the
    one reading is the one whose documents are being converted.  A thread
    whose document crashes or hangs the process ends it; the requests sent
    after its own are then sent again to the next process, their documents
    untried."""

    def __init__(self) -> None:
        self.turns = threading.Condition()
        self.queue: collections.deque[_Turn] = collections.deque()
        self.child: Optional[_ConversionProcess] = None

    def send(self, request: dict[str, Any]) -> _Turn:
        """Sends the request; returns once its replies are next to come."""
        with self.turns:
            # Looked at only while no request is out: one that ended with a
            # request out is found out, and ended, by the thread reading it.
            child = self.child = _in_service(self.child, look=not self.queue)
            turn = _Turn(child)
            try:
                child.send(request)
            except BrokenPipeError:
                pass  # ended: the thread reading it finds out, and this request goes again
            self.queue.append(turn)
            while self.queue[0] is not turn:
                self.turns.wait()
            return turn

    def stale(self, turn: _Turn) -> bool:
        """Whether the request went to a process that has been ended since
        (a document of an earlier request crashed or hung it)."""
        with self.turns:
            return turn.child is not self.child

    def finish(self, turn: _Turn, failed: bool) -> Optional[str]:
        """Lets the next request's thread read; with `failed` (a document of
        this request crashed or hung the process), ends the process first
        and returns why it ended."""
        with self.turns:
            ended = None
            if failed:
                if self.child is turn.child:
                    self.child = None
                ended = turn.child.end(kill=True)
            self.queue.popleft()
            self.turns.notify_all()
            return ended


_local = threading.local()
_shared: Optional[_Shared] = None  # a local worker's (see share_conversion_process)
_ready: list[_ConversionProcess] = []  # started ahead of the first task, for any thread to take
_running: set = set()  # every conversion process of this worker not yet ended
_closing = threading.Event()


def share_conversion_process() -> None:
    """Has this worker's threads share one conversion process (see _Shared):
    a local worker, whose threads are there to keep it busy, not to convert
    side by side (the local cluster has as many workers as processes
    converting)."""
    global _shared
    _shared = _Shared()


def end_conversion_processes() -> None:
    """Kills this worker's conversion processes, as the worker closes: a
    task waiting on one (a document that hangs, until its time limit) ends
    at once instead of holding the worker's closing up, and none is
    started again."""
    _closing.set()
    for child in list(_running):
        try:
            child.proc.kill()
        except OSError:
            pass


def start_conversion_processes(count: int) -> None:
    """Makes `count` conversion processes ready ahead of the first task,
    which then finds one instead of waiting for Python and the library to
    load: those forked already, and new ones for the rest."""
    _ready.extend(_ConversionProcess() for _ in range(count - len(_ready)))


def fork_conversion_process() -> None:
    """Makes a conversion process ready as a fork of this process, which
    must have no thread but the main one: a worker process of a local
    cluster, forked by the fork server that has this package loaded, and
    not yet at work.  The fork is ready in a millisecond or two, where a
    new interpreter takes 50 ms or more to start and load the library;
    those that replace it later (when a document crashes or hangs it) are
    new interpreters, as the worker runs threads by then."""
    import gc

    from dxfilter import _child
    from dxfilter._fork import fork_to

    requests_r, requests_w = os.pipe()
    replies_r, replies_w = os.pipe()
    errors = tempfile.TemporaryFile()
    worker = os.getpid()

    def serve() -> int:  # the conversion process
        os.dup2(requests_r, 0)
        os.dup2(replies_w, 1)
        os.dup2(errors.fileno(), 2)
        # Nothing of the worker's: a pipe or socket of its held here would
        # keep its peers from seeing it end.
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))
        sys.stdin = open(0, encoding="utf-8", closefd=False)
        sys.stdout = open(1, "w", encoding="utf-8", closefd=False)
        sys.stderr = open(2, "w", encoding="utf-8", closefd=False)
        # What the worker had is never freed here: the collector need not
        # look at it again and again.
        gc.freeze()
        code = _child.run(sys.stdin, sys.stdout, worker)
        sys.stdout.flush()
        return code

    pid = fork_to(serve, report=True)
    os.close(requests_r)
    os.close(replies_w)
    forked = _Forked(pid, open(requests_w, "wb"), open(replies_r, "rb", buffering=0))
    _ready.append(_ConversionProcess(forked, errors))


def convert_group(names: str, settings: dict[str, Any]) -> tuple[str, list[str]]:
    """Converts one task's documents; runs on a worker.

    `names` are the documents' paths relative to SRC, separated by NUL (one
    string, which Dask sends as it is instead of walking it item by item).
    Returns the task's manifest lines (JSON, each ended by a newline), one
    per document in order, and the failure messages.  Documents are
    converted in a process of this worker thread's own (a local worker's
    threads share one, see _Shared), kept from task to task; one that
    crashes it or takes longer than settings["timeout"]
    seconds is tried settings["retries"] more times and then recorded as
    failed.
    """
    timeout = settings.get("timeout") or None
    retries = int(settings.get("retries", 1))
    rels = names.split("\0")
    # The file the batch made in DST for this run ("manifest": the manifest,
    # from a batch of an earlier version).
    mark = settings.get("seen", settings.get("manifest"))
    if mark is not None and not os.path.exists(mark):
        # DST is not the batch's here (not shared, or another directory of
        # that name): what this worker wrote would be lost to the batch,
        # which would say it converted.
        return failed_documents(rels, settings, f"not converted: the worker on {socket.gethostname()} does not see"
                                f" {mark}, which the batch made in DST: the workers must see SRC and DST on a file"
                                " system shared with the batch")
    lines: list[Optional[str]] = [None] * len(rels)
    failures: dict[int, str] = {}
    attempts = [0] * len(rels)
    pending = list(range(len(rels)))
    while pending:
        request = {
            "to": settings["to"],
            "options": settings.get("options", {}),
            "src": settings["src"],
            "dst": settings["dst"],
            "ext": settings["ext"],
            "names": names if len(pending) == len(rels) else "\0".join(rels[i] for i in pending),
            "seen": settings.get("seen"),
        }
        if _shared is not None:
            turn = _shared.send(request)
            if _shared.stale(turn):
                _shared.finish(turn, failed=False)
                continue  # sent again, to the process now at work
            child = turn.child
            try:
                done, reason = _replies(child, pending, timeout, settings, lines, failures)
            except BaseException:
                _shared.finish(turn, failed=True)
                raise
            if done == len(pending):
                _shared.finish(turn, failed=False)
                break
            ended = _shared.finish(turn, failed=True)
        else:
            child = _thread_child()
            done, reason = 0, None
            try:
                child.send(request)
                done, reason = _replies(child, pending, timeout, settings, lines, failures)
            except BrokenPipeError:
                pass
            if done == len(pending):
                break
            _local.child = None
            ended = child.end(kill=True)
        reason = reason or ended
        failing = pending[done]
        rel = rels[failing]
        src, dst, out_rel = job_paths(rel, settings)
        _remove_temporary(dst, child.proc.pid)
        attempts[failing] += 1
        if attempts[failing] > retries:
            tries = f" ({attempts[failing]} attempts)" if attempts[failing] > 1 else ""
            failures[failing] = f"{src}: {reason}{tries}"
            lines[failing] = manifest_line(rel, out_rel, "failed", "", size_of(src), 0, 0.0, failures[failing])
            pending = pending[done + 1 :]
        else:
            pending = pending[done:]
    assert all(line is not None for line in lines)
    return "".join(lines), [failures[k] for k in sorted(failures)]  # type: ignore[arg-type]


def failed_documents(rels: list[str], settings: dict[str, Any], why: str) -> tuple[str, list[str]]:
    """The manifest lines and the messages of documents that all failed for
    one reason, each message naming its document: "SRC/a.dx: why"."""
    lines, failures = [], []
    for rel in rels:
        src, _dst, out_rel = job_paths(rel, settings)
        message = f"{src}: {why}"
        lines.append(manifest_line(rel, out_rel, "failed", "", size_of(src), 0, 0.0, message))
        failures.append(message)
    return "".join(lines), failures


def _in_service(child: Optional[_ConversionProcess], look: bool = True) -> _ConversionProcess:
    """`child` if it is there and (with `look`) has not ended; otherwise one
    started ahead of the first task, or a new one (the one that ended is
    reaped)."""
    if child is None and _ready:
        try:
            child = _ready.pop()
        except IndexError:  # another thread took the last one
            pass
    if child is None or (look and child.proc.poll() is not None):
        if child is not None:
            child.end(kill=False)
        if _closing.is_set():
            raise RuntimeError("the worker is closing")
        child = _ConversionProcess()
    return child


def _thread_child() -> _ConversionProcess:
    """This thread's conversion process, started if it has none or its last
    has ended."""
    child = _local.child = _in_service(getattr(_local, "child", None))
    return child


def _replies(child: _ConversionProcess, pending: list[int], timeout: Optional[float], settings: dict[str, Any],
             lines: list[Optional[str]], failures: dict[int, str]) -> tuple[int, Optional[str]]:
    """Reads the replies to a request of the documents `pending`, into
    `lines` and `failures`; returns how many came, in order, and why the
    rest did not when that was the time limit."""
    done = 0
    while done < len(pending):
        reply = child.reader.readline(timeout)
        if reply is None:
            return done, f"timed out after {settings.get('timeout')} s"
        if not reply:
            break
        head, _, line = reply.partition(b"\t")
        index, result = head.split()
        k = pending[int(index)]
        lines[k] = line.decode()
        if result == b"failed":  # not "ok", nor "skipped" (not DX)
            failures[k] = json.loads(line)["message"]
        done += 1
    return done, None


_NAME_MAX = 255  # bytes of a file's name


def _remove_temporary(output: str, pid: int) -> None:
    """Removes what a conversion process that died left of `output`: the
    temporary file libdxconv writes beside the target (a symbolic link
    followed) when it replaces a file, named as dxconv/output_file.cpp
    names it.  A new output leaves nothing: it has no name until done."""
    target = os.path.realpath(output) if os.path.islink(output) else output
    head, tail = os.path.split(target)
    # A long name is cut as libdxconv cuts it, in bytes, so that the
    # temporary name stays within a name's 255.
    name, suffix = b"." + os.fsencode(tail), f".{pid}.dxconv-tmp".encode()
    name = name[: _NAME_MAX - len(suffix)]
    try:
        os.unlink(os.path.join(os.fsencode(head), name + suffix))
    except OSError:
        pass


def size_of(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0
