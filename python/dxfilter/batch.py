"""Convert a tree of DX documents on a Dask cluster.

    python3 -m dxfilter.batch SRC DST --to FORMAT [--scheduler ADDRESS] [--workers N]

Every ``*.dx`` file under SRC is converted to DST/<same relative path>
with the format's extension.  With no scheduler address a local cluster of
N worker processes is started, listening on the loopback address only and
with no dashboard unless --dashboard is given; with one, the batch joins an
existing cluster whose workers see SRC and DST at the same paths (a shared
filesystem).  Documents go to the workers in tasks of many files, fewer
towards the end of the run so that the workers finish together, and taken
in turn from as many stretches of the tree as there are workers, so that
the workers write in different directories.  The local
cluster's workers are forked from a server process (multiprocessing's
forkserver), itself a fork of the batch once the batch has imported Dask,
and each starts its conversion processes before its first task.

Each output appears whole or not at all, as libdxconv writes it.  On a
worker, a task's documents are converted in a process of their own, so a
document that crashes or hangs it (past --timeout seconds) costs that
process only: the document is tried again (--retries) and then recorded as
failed, and the task goes on with the next.  A worker that dies has its
tasks run again on the others.

DST/manifest.jsonl has one JSON object per document: path (relative to
SRC), output (relative to DST), result ("ok", "failed", or "skipped" for a
file that does not look like DX, left alone unless --force), variant, bytes_in,
bytes_out, seconds, message (the failure, naming the file; null when ok),
input_mtime_ns (the input's time as converted) and conversion (what the
output was made as: the format and the options that change its bytes, as
dxconv's arguments, "text --layout").  A rerun skips every document whose
entry is ok and made as this run makes it, whose output is newer than the
input, and whose input has the size and the time the entry has; it
converts the rest.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
import logging
import math
import os
import re
import secrets
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

import dxfilter
from dxfilter._child import MANIFEST_KEYS, conversion_of, job_paths, manifest_line
from dxfilter._fork import STOP_SIGNALS, fork_to
from dxfilter._worker import convert_group, failed_documents, size_of

MANIFEST = "manifest.jsonl"
PROG = "dxfilter.batch"


@dataclass
class Outcome:
    converted: int  # documents converted in this run
    failed: int  # documents that failed in this run
    skipped: int  # documents left alone as up to date
    seconds_converting: float  # from the first task sent to the last result (a local cluster's workers start meanwhile)
    unreadable: list[str] = field(default_factory=list)  # "DIR: cannot read the directory: why", each said as found
    not_dx: int = 0  # files found that the content detector does not take for DX, left alone (without force)


@dataclass
class Plan:
    todo: list[str] = field(default_factory=list)  # the documents to convert, relative to SRC
    previous: dict[str, dict[str, Any]] = field(default_factory=dict)  # the manifest so far
    previous_end: int = 0  # its size in bytes
    previous_compact: bool = True  # one line for each document, and no other
    skipped: int = 0
    paths: dict[str, str] = field(default_factory=dict)  # "src", "dst" (as prefixes), "ext": see job_paths
    unreadable: list[str] = field(default_factory=list)  # the tree's directories that could not be read, said
    # Documents refused before any conversion, with why, in the tree's
    # order: their output is an earlier document's (a.dx, a.DX), or is
    # another document of the tree, through a link at the output's name.
    refused: list[tuple[str, str]] = field(default_factory=list)


def read_manifest(path: Path) -> dict[str, dict[str, Any]]:
    """The last entry of each document in a manifest ({} when there is none)."""
    return _read_manifest(path)[0]


def _read_manifest(path: Path, start: int = 0) -> tuple[dict[str, dict[str, Any]], int, int]:
    """The last entry of each document in a manifest from byte `start` on,
    the number of lines that are not empty there, and where it ends."""
    entries: dict[str, dict[str, Any]] = {}
    lines = 0
    try:
        with open(path, "rb") as f:
            f.seek(start)
            for line in f:
                line = line.strip()
                if not line:
                    continue
                lines += 1
                try:
                    entry = json.loads(line)
                except (ValueError, RecursionError):
                    # A line cut short by a crash of an earlier run, or any
                    # other damage (brackets nested past what the decoder
                    # follows).
                    continue
                if isinstance(entry, dict) and isinstance(entry.get("path"), str):
                    entries[entry["path"]] = entry
            end = f.tell()
    except FileNotFoundError:
        end = 0
    return entries, lines, end


def _open_manifest(path: Path, lines: list[str]) -> Any:
    """The manifest, open to append to (unbuffered), with `lines` added.
    An earlier run cut short as it wrote (killed, or the machine went down)
    may have left half a line: ended first, or this run's first line would
    end it, and be lost with it."""
    log = open(path, "ab", buffering=0)
    try:
        _append(log, path, ("\n" if _ends_mid_line(path) else "") + "".join(lines))
    except BaseException:
        log.close()
        raise
    return log


def _append(log: Any, path: Path, text: str) -> None:
    """Writes the whole of `text` at the end of the manifest `log` (open
    unbuffered), or raises an OSError that names the manifest.  One that
    cannot be written (a full disk) ends the run: what the run converted
    could not be recorded, and a rerun converts it again."""
    data = memoryview(text.encode("utf-8"))
    try:
        while data:
            data = data[log.write(data):]
    except OSError as e:
        raise _cannot_write(e, path) from None


def _cannot_write(error: OSError, path: Path) -> OSError:
    """A write's error (which names no file) as one that names `path`."""
    return OSError(error.errno, f"cannot write: {error.strerror}", os.fspath(path))


def _ends_mid_line(path: Path) -> bool:
    with open(path, "rb") as f:
        if f.seek(0, os.SEEK_END) == 0:
            return False
        f.seek(-1, os.SEEK_END)
        return f.read(1) != b"\n"


def _up_to_date(entry: Optional[dict[str, Any]], src: str, output: Optional[os.stat_result], conversion: str) -> bool:
    """Whether the document's ok output stands: made as this run makes it
    (the format and the options that change the bytes: a run with --layout
    after one without has the same file names), newer than the input, and
    the input still the file that was converted, of the size and the time
    the entry has.  A file put in the input's place with an older time
    (restored from a backup, or copied in by rsync -a, cp -p or tar, which
    keep the times) would otherwise pass for converted, its output that of
    the file it replaced.  An entry of an older run, without the time or
    the conversion, is held to what it has.  `output` is the output's
    status (None: not there)."""
    if not entry or entry.get("result") != "ok" or output is None:
        return False
    if entry.get("conversion", conversion) != conversion:
        return False
    try:
        source = os.stat(src)
    except OSError:
        return False
    if entry.get("bytes_in") != source.st_size:
        return False
    converted = entry.get("input_mtime_ns")
    if converted is not None and converted != source.st_mtime_ns:
        return False
    return output.st_mtime_ns > source.st_mtime_ns


def _identities(found: list[str], paths: dict[str, str]) -> dict[tuple[int, int], str]:
    """The documents by device and inode (the first of each file, when some
    are links to one file)."""
    identities: dict[tuple[int, int], str] = {}
    for rel in found:
        try:
            s = os.stat(job_paths(rel, paths)[0])
        except OSError:
            continue
        identities.setdefault((s.st_dev, s.st_ino), rel)
    return identities


def make_plan(src: Path, dst: Path, to: str,
              found: Optional[tuple[list[str], list[OSError]]] = None,
              options: Optional[dict[str, Any]] = None) -> Plan:
    """What a run converts: every document under `src` but those whose
    manifest entry is ok, made with the format `to` and the `options` of
    this run, and whose output is newer than the input.  `found` is the
    tree's documents and the errors of the directories that could not be
    read, when the tree has been read already."""
    top = os.fspath(Path(src))  # the documents' paths as Path would spell them
    unreadable: list[OSError] = []
    if os.path.isdir(top):
        if found is None:
            found = (dxfilter._tree_documents(top, unreadable.append), unreadable)
        found, unreadable = found
        prefix = "" if top == "." else top if top.endswith("/") else top + "/"
    else:
        found = [os.path.basename(top)]
        prefix = top[: len(top) - len(found[0])]
    previous, lines, end = _read_manifest(dst / MANIFEST)
    plan = Plan(previous=previous, previous_end=end, previous_compact=lines == len(previous))
    # Said as dxconv -r says them, and failures of the run, which converts
    # the rest of the tree all the same: a document in such a directory is
    # in no manifest, and would otherwise be lost without a word.
    plan.unreadable = [f"{_quoted(e.filename)}: cannot read the directory: {e.strerror}"
                       for e in sorted(unreadable, key=lambda e: e.filename)]
    plan.paths = {"src": prefix, "dst": os.path.join(os.fspath(dst), ""), "ext": dxfilter.format_extension(to)}
    taken = set(_outputs_taken(found, plan.paths))
    conversion = conversion_of(to, options or {})
    # Nothing is looked at when DST holds nothing but the manifest (or is not
    # there yet): no output can be in the way, none up to date.
    looking = _holds_outputs(dst)
    # Outputs in SRC's own tree (DST is SRC, or in it) have their names in
    # directories that came with the documents: a link there is not followed,
    # as dxconv follows none beside an input.
    beside = looking and _within(dst, Path(top) if os.path.isdir(top) else Path(top).parent)
    inputs: Optional[dict[tuple[int, int], str]] = None  # made when an output is a link
    for rel in found:
        if taken and rel in taken:
            doc, out, _ = job_paths(rel, plan.paths)
            plan.refused.append((rel, f"{_quoted(doc)}: the output {_quoted(out)} is already written for another input"))
            continue
        if not looking:
            plan.todo.append(rel)
            continue
        doc, out, _ = job_paths(rel, plan.paths)
        try:
            output: Optional[os.stat_result] = os.lstat(out)
        except OSError:
            output = None
        if output is not None and stat.S_ISLNK(output.st_mode) and beside:
            plan.refused.append((rel, f"{_quoted(doc)}: the output {_quoted(out)} is a symbolic link, which an"
                                      " output beside its input never follows"))
            continue
        if output is not None and stat.S_ISLNK(output.st_mode):
            # A link at the output's name, which the output would be written
            # through: one to another document of the tree (as a tree
            # converted in place may hold) is refused as dxconv -r refuses
            # it, by device and inode.  (One to its own input the converter
            # refuses; a hard link is replaced, its file left as it was.)
            try:
                output = os.stat(out)
            except OSError:
                output = None
            if output is not None:
                if inputs is None:
                    inputs = _identities(found, plan.paths)
                other = inputs.get((output.st_dev, output.st_ino))
                if other is not None and other != rel:
                    plan.refused.append((rel, f"{_quoted(doc)}: the output {_quoted(out)} would overwrite the input "
                                              f"{_quoted(job_paths(other, plan.paths)[0])}"))
                    continue
        entry = plan.previous.get(rel)
        if entry is not None and _up_to_date(entry, doc, output, conversion):
            plan.skipped += 1
        else:
            plan.todo.append(rel)
    return plan


def _outputs_taken(found: list[str], paths: dict[str, str]) -> list[str]:
    """The documents of `found` whose output an earlier one has: two whose
    names differ only in the case of ".dx" have one output.  The first, in
    the tree's order, has it, and the others fail, as with dxconv -r, on
    every run (all written, one output would be all that is left, and every
    one said converted)."""
    # At once when every name ends in ".dx" and begins with no dot (which
    # would be all root: "..dx"): its output is then named after all of it
    # but those three characters, its own.  (Naming every output, as
    # job_paths does below, would take 18 ms for 20,000 documents.)
    joined = "\0".join(found) + "\0"
    if joined.count(".dx\0") == len(found) and "\0." not in joined and "/." not in joined and joined[0] != ".":
        return []
    outputs: set[str] = set()
    taken = []
    for rel in found:
        output = job_paths(rel, paths)[2]
        if output in outputs:
            taken.append(rel)
        outputs.add(output)
    return taken


def _within(path: Path, tree: Path) -> bool:
    """Whether `path` is the directory `tree` or in it, links resolved."""
    inner, outer = os.path.realpath(path), os.path.realpath(tree)
    return inner == outer or inner.startswith(os.path.join(outer, ""))


def _holds_outputs(dst: Path) -> bool:
    """Whether DST holds anything but the manifest."""
    try:
        with os.scandir(dst) as entries:
            return any(e.name != MANIFEST for e in entries)
    except OSError:  # not there yet, or not to be read: the run says why
        return False


def _read_tree_aside(src: Path) -> Callable[[], Optional[tuple[list[str], list[OSError]]]]:
    """Reads the documents of the tree `src` in a fork of this process,
    which must have no thread but the main one, while this one goes on (to
    import Dask).  Returns what waits for them: their list and the errors of
    the directories that could not be read, or None when the fork could not
    read them (the caller then reads the tree itself, and meets the error)."""
    top = os.fspath(Path(src))
    read_end, write_end = os.pipe()

    def read() -> int:
        os.close(read_end)
        errors: list[OSError] = []
        names = "\0".join(dxfilter._tree_documents(top, errors.append))
        # After the names, an empty one (which no document has) and each
        # error as its directory, number and text.
        if errors:
            names += "\0\0" + "\0".join(f"{e.filename}\0{e.errno}\0{e.strerror}" for e in errors)
        with open(write_end, "wb") as out:
            out.write(names.encode("utf-8", "surrogateescape"))
        return 0

    pid = fork_to(read)
    os.close(write_end)

    def documents() -> Optional[tuple[list[str], list[OSError]]]:
        with open(read_end, "rb") as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            return None
        names, _, said = data.decode("utf-8", "surrogateescape").partition("\0\0")
        fields = said.split("\0") if said else []
        errors = [OSError(int(fields[i + 1]), fields[i + 2], fields[i]) for i in range(0, len(fields) - 2, 3)]
        return (names.split("\0") if names else []), errors

    return documents


def _import_dask(alone: bool, dashboard: bool) -> None:
    # What these change is the process's (its environment, PyYAML, what can
    # be imported): only while no other thread of the caller's could be
    # looking, and only in the command.  In a program that calls run(),
    # Tornado's default TLS contexts, if this is where Tornado is first
    # imported, must have the system's certificates for the program's own
    # HTTPS later, and Dask's objects their HTML views.
    with _no_system_certificates() if alone else contextlib.nullcontext(), \
            _yaml_in_c() if alone else contextlib.nullcontext(), \
            _without_unused_modules() if alone and not dashboard else contextlib.nullcontext(), \
            _kept_from_the_collector() if _command else contextlib.nullcontext():
        import dask  # noqa: F401
        import distributed  # noqa: F401


def _loopback_nanny() -> type:
    from distributed import Nanny
    from distributed.core import Status

    from dxfilter._local import ConvertingWorker

    class LoopbackNanny(Nanny):
        """A nanny whose worker serves HTTP on the loopback address only,
        with no dashboard, and has its conversion processes ready."""

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            kwargs["dashboard"] = False
            kwargs["dashboard_address"] = "127.0.0.1:0"
            kwargs["worker_class"] = ConvertingWorker
            super().__init__(*args, **kwargs)

        async def _on_worker_exit(self, exitcode: int) -> None:
            # A stop signal sent to the whole process group ends the workers
            # too; the cluster is closing, and a worker started again now
            # would only fail, with a traceback, as its directory goes.
            # Nor while this nanny is starting (its worker killed before it
            # joined): Dask would start the worker again beside the start
            # under way, whose wait for its worker's first message takes
            # the new worker's and drops it as not its own, and both would
            # wait for ever (and the batch with them, its results all in).
            # The start ends without a worker instead; the others go on.
            if not _stopping.is_set() and self.status != Status.init:
                await super()._on_worker_exit(exitcode)

    return LoopbackNanny


def task_sizes(count: int, files_per_task: int = 0) -> list[int]:
    """How many documents each task of one stretch (see task_groups) takes,
    in the order the tasks run.

    With no size given, tasks shrink as the work left does: each takes a
    third of what is left, at most 1000 documents and at least 50 (or all,
    when that is less).  Large tasks first spread a task's cost over many
    documents; small ones at the end let the workers finish together
    instead of some waiting while others end a large one.  Smaller ones
    than 50 would cost more than they save: a task costs its worker and the
    client a few milliseconds whatever its size, about what 20 small
    documents take to convert.
    """
    least = min(50, count)
    sizes = []
    left = count
    while left > 0:
        size = files_per_task or max(least, min(1000, math.ceil(left / 3)))
        sizes.append(min(size, left))
        left -= sizes[-1]
    return sizes


def task_groups(todo: list[str], slots: int, files_per_task: int = 0) -> list[list[str]]:
    """The documents of each task, in the order the tasks run.

    The list is cut into `slots` even stretches, each into tasks as
    task_sizes says, and the stretches' tasks are taken in turn: the tasks
    at work at any time are then in different stretches, and so in
    different directories of a tree.  A file is made or renamed in a
    directory under that directory's lock, and workers side by side in one
    directory wait for each other there.
    """
    lanes = max(1, min(slots, len(todo)))
    stretch = math.ceil(len(todo) / lanes) if todo else 0
    cut = []
    for k in range(lanes):
        part = todo[k * stretch : (k + 1) * stretch]
        tasks, at = [], 0
        for size in task_sizes(len(part), files_per_task):
            tasks.append(part[at : at + size])
            at += size
        cut.append(tasks)
    return [lane[i] for i in range(max(map(len, cut), default=0)) for lane in cut if i < len(lane)]


_PRELOAD = ["distributed", "dxfilter._server"]  # what the fork server imports for the workers


def _start_forkserver(fork: bool) -> None:
    """Starts the process that forks the local cluster's workers, so that
    each worker starts in milliseconds instead of importing everything
    again, as a spawned process does.  With `fork`, called once this
    process has imported Dask, the server is a fork of this process (see
    _fork_forkserver); otherwise, or when that cannot be done, it is
    multiprocessing's own, a fresh interpreter, best started before this
    process imports Dask so that it imports Dask meanwhile.  The server is
    single-threaded, so forking it is safe, which forking this process
    with Dask's threads running would not be."""
    import multiprocessing
    from multiprocessing import forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(_PRELOAD)
    if not (fork and _fork_forkserver()):
        forkserver.ensure_running()


def _single_threaded() -> bool:
    return threading.active_count() == 1 and threading.current_thread() is threading.main_thread()


def _fork_forkserver() -> bool:
    """Makes the fork server a fork of this process, when this process has
    no thread but the main one (Dask imported, no cluster started yet): the
    server then has Python, Dask and this package loaded for nothing, where
    a fresh interpreter (multiprocessing's way) imports them all again, and
    this process imports Dask alone, faster than beside another import of
    it.  False when it is not done that way: another thread runs, or a
    server runs already."""
    import socket
    from multiprocessing import forkserver, resource_tracker

    server = forkserver._forkserver
    if not _single_threaded():
        return False
    with server._lock:
        if server._forkserver_pid is not None:
            return False  # ensure_running sees whether it is still alive
        # The terminal's signals reach the whole process group: the tracker
        # ignores SIGINT and SIGTERM itself, and holds SIGHUP back as it
        # inherits it here (a closed terminal would end it, and
        # multiprocessing would start another that knows nothing of what the
        # first tracked).  Held back here too, not ignored: one that comes
        # meanwhile is this process's stop, taken once it is let through.
        hangup = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGHUP])
        try:
            resource_tracker.ensure_running()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, hangup)
        with socket.socket(socket.AF_UNIX) as listener:
            address = _listener_address()
            listener.bind(address)
            os.chmod(address, 0o600)
            listener.listen()
            # Every client holds the write end of the "alive" pipe: the
            # server ends when the read end sees all of them gone.
            alive_r, alive_w = os.pipe()

            def serve() -> int:  # the server
                server._lock = threading.Lock()  # the one held here stays held in a fork
                # Only what a fresh server would have, the listener and
                # the read end of the pipe: not the write end (the server
                # would never see its clients gone), nor the caller's
                # other files (sockets, pipes), which the workers it
                # forks would keep open too.
                keep = sorted({listener.fileno(), alive_r})
                os.closerange(3, keep[0])
                os.closerange(keep[0] + 1, keep[1])
                os.closerange(keep[1] + 1, os.sysconf("SC_OPEN_MAX"))
                for module in _PRELOAD:
                    __import__(module)
                forkserver.main(listener.fileno(), alive_r, _PRELOAD)  # ends with SystemExit
                return 0

            # Ctrl-C and a closed terminal reach the whole process group:
            # the workers leave them to the batch, which closes the cluster,
            # rather than each dying with a traceback.  SIGTERM is a
            # worker's as anywhere.  The server hands these on to every
            # worker it forks.
            pid = fork_to(serve, signals={signal.SIGINT: signal.SIG_IGN, signal.SIGHUP: signal.SIG_IGN,
                                          signal.SIGTERM: signal.SIG_DFL})
            os.close(alive_r)
        server._forkserver_address = address
        server._forkserver_alive_fd = alive_w
        server._forkserver_pid = pid
    return True


def _listener_address() -> str:
    """Where the fork server listens: in multiprocessing's temporary
    directory, as its own server does, unless a long TMPDIR makes that path
    too long for a socket (107 bytes); then in a directory of its own under
    /tmp, removed at the end as multiprocessing's is."""
    from multiprocessing import connection, util

    address = connection.arbitrary_address("AF_UNIX")
    if len(os.fsencode(address)) <= 107:
        return address
    short = tempfile.mkdtemp(prefix="pymp-", dir="/tmp")
    util.Finalize(None, shutil.rmtree, args=(short,), kwargs={"ignore_errors": True}, exitpriority=-100)
    return os.path.join(short, "listener")


@contextlib.contextmanager
def _no_system_certificates() -> Any:
    """While Dask is imported for a local cluster: Tornado, as it is
    imported, makes two default TLS contexts, each of which reads the
    system's CA certificates (30 to 50 ms here), for HTTPS clients and
    servers that a local cluster (plain TCP on the loopback address) never
    has.  OpenSSL finds no certificates where these variables point."""
    names = ("SSL_CERT_FILE", "SSL_CERT_DIR")
    before = {name: os.environ.get(name) for name in names}
    os.environ.update((name, os.devnull + "/none") for name in names)
    try:
        yield
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@contextlib.contextmanager
def _yaml_in_c() -> Any:
    """While Dask is imported: Dask and distributed read their settings
    (14 KB of YAML) with yaml.safe_load, PyYAML's parser in Python, 25 to 35
    ms here; libyaml's, the same safe loader in C, takes 2."""
    import yaml

    if not getattr(yaml, "__with_libyaml__", False):
        yield
        return
    before = yaml.safe_load
    yaml.safe_load = lambda stream: yaml.load(stream, Loader=yaml.CSafeLoader)
    try:
        yield
    finally:
        yaml.safe_load = before


# Optional parts of Dask that a local cluster of the command never uses,
# which Dask goes without when they are missing: Jinja2 for the HTML views
# of its objects in a notebook (15 ms to import), and the UCX transport for
# InfiniBand and NVLink, which imports unittest.mock (8 ms).
_UNUSED_MODULES = ("jinja2", "distributed.comm.ucx")


@contextlib.contextmanager
def _without_unused_modules() -> Any:
    """While Dask is imported for a local cluster: the modules of
    _UNUSED_MODULES cannot be imported, as if they were not installed.
    They can be afterwards, in this process and the workers, if anything
    (a dashboard) asks for them."""
    blocked = [name for name in _UNUSED_MODULES if name not in sys.modules]
    for name in blocked:
        sys.modules[name] = None  # type: ignore[assignment]
    try:
        yield
    finally:
        for name in blocked:
            if sys.modules.get(name, 0) is None:
                del sys.modules[name]


@contextlib.contextmanager
def _kept_from_the_collector() -> Any:
    """While Dask is imported by the command: its 50,000 objects or so (its
    modules, classes and settings) live as long as the command, and are
    none of them garbage, but the collector would look at them all again at
    each full collection (20 ms here, on the way to the first task) and at
    those of them still young more often while they are made.  It leaves
    them alone afterwards (and so do the forks: the fork server and the
    local workers).  Not in a program that calls run(), where it would
    keep for ever whatever of the program's had become garbage by then."""
    gc.disable()
    try:
        yield
    finally:
        gc.freeze()
        gc.enable()


@contextlib.contextmanager
def _signals_to_the_main_thread() -> Any:
    """While Dask's threads are started (its event loop's, and those that
    thread starts in turn): they block the stop signals, so that the system
    delivers each to the main thread, the only one that Python runs signal
    handlers in.  A signal that lands on another thread would only be
    handled once the main thread next runs Python code, and it waits for
    the run's results 10 s at a time."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        # A signal that came meanwhile is handled here, in this thread.
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


@contextlib.contextmanager
def _nanny_poll(seconds: float) -> Any:
    from distributed.nanny import WorkerProcess

    before = WorkerProcess._init_msg_interval
    WorkerProcess._init_msg_interval = seconds
    try:
        yield
    finally:
        WorkerProcess._init_msg_interval = before


@contextlib.contextmanager
def _deaths_said_without_an_id() -> Any:
    """While a local cluster runs: a worker process killed as it is forked
    (a stop signal sent to the whole group) can have ended before Dask notes
    its process id.  Dask's line for the death then fails on the missing
    number, in the callback that marks the process stopped, and leaves it
    starting: its nanny waits for ever for the worker's first message, and
    the batch's close of the cluster with it.  Such a death is said
    without the number."""
    from distributed.nanny import WorkerProcess

    before = WorkerProcess._death_message

    def death_message(self: Any, pid: Optional[int], exitcode: int) -> str:
        if pid is None:
            return f"A worker process ended with status {exitcode} before its process id was known"
        return before(self, pid, exitcode)

    WorkerProcess._death_message = death_message
    try:
        yield
    finally:
        WorkerProcess._death_message = before


@contextlib.contextmanager
def _versions_once() -> Any:
    """While a local cluster runs: its scheduler, in this process, takes
    this process's versions (the platform's and the packages') again for
    each worker that registers and for the client, each time looking for
    the optional packages that are not installed in every directory of
    sys.path: 1 to 2 ms a time, on the event loop that the workers' nannies
    and the client wait on.  They cannot change during a run: taken once,
    and each caller given a copy."""
    from distributed import versions

    before = versions.get_versions
    taken: dict[str, dict[str, Any]] = {}

    def get_versions(packages: Any = None) -> dict[str, dict[str, Any]]:
        if packages:
            return before(packages)
        if not taken:
            taken.update(before())
        return {key: dict(value) for key, value in taken.items()}

    versions.get_versions = get_versions
    try:
        yield
    finally:
        versions.get_versions = before


# Control characters, as dxconv escapes them in what it says: C0, DEL, and
# C1 (which some terminals obey too).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
_SHORT = {7: "\\a", 8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r"}


def _escaped(text: str, quoting: bool) -> str:
    out = []
    for ch in text:
        if _CONTROL.match(ch):
            out.extend(_SHORT.get(b) or f"\\{b:03o}" for b in ch.encode("utf-8"))
        else:
            out.append("\\" + ch if quoting and ch in '"\\' else ch)
    return "".join(out)


def _quoted(name: str) -> str:
    """A name as dxconv puts it in a message: as it is, or in quotes with
    its control characters escaped (a newline would make two lines)."""
    return f'"{_escaped(name, True)}"' if _CONTROL.search(name) else name


def _one_line(text: str) -> str:
    """A message as dxconv says it: on one line whatever the names in it hold."""
    return _escaped(text, False) if _CONTROL.search(text) else text


class Progress:
    """A line on the terminal that counts documents, and each failure."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total = total
        self.done = 0
        self.failed = 0
        self.not_dx = 0
        self.enabled = enabled
        self._last = 0.0

    def add(self, count: int, failures: list[str], not_dx: int = 0) -> None:
        self.done += count
        self.not_dx += not_dx
        for message in failures:
            self.failed += 1
            self.clear()
            print(f"{PROG}: {_one_line(message)}", file=sys.stderr, flush=True)
        now = time.monotonic()
        if self.enabled and (now - self._last > 0.1 or self.done == self.total):
            self._last = now
            width = 30
            filled = width * self.done // max(1, self.total)
            bar = "#" * filled + "-" * (width - filled)
            sys.stderr.write(f"\r\x1b[K[{bar}] {self.done}/{self.total} ({self.failed} failed)")
            sys.stderr.flush()

    def clear(self) -> None:
        if self.enabled:
            sys.stderr.write("\r\x1b[K")


class ClusterError(Exception):
    """The cluster at the scheduler address cannot be joined, or the local
    cluster's workers cannot start; ``str(error)`` says why in one line,
    naming the address and the setting at fault (never the path of a private
    key), or what stopped the workers."""


def _first_cause(error: BaseException) -> str:
    """What an error came of, first of all, on one line: Dask's "Nanny
    failed to start" comes of the worker's own error."""
    seen = set()
    while error.__cause__ is not None and id(error) not in seen:
        seen.add(id(error))
        error = error.__cause__
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _security(args: argparse.Namespace) -> Any:
    given = {
        name: value
        for name, value in (
            ("tls_ca_file", args.tls_ca_file),
            ("tls_client_cert", args.tls_cert),
            ("tls_client_key", args.tls_key),
        )
        if value
    }
    if not given:
        return None  # Dask's own configuration (distributed.comm.tls) applies
    from distributed.security import Security

    # What is not given comes from Dask's configuration, as with no option at all.
    return Security(require_encryption=True, **given)


# The settings a TLS file comes from, named in messages instead of the file:
# a private key's path is not for logs, even when given in the wrong place.
_CA = "the cluster's CA certificate (--tls-ca-file or distributed.comm.tls.ca-file)"
_CERT = "this client's certificate (--tls-cert or distributed.comm.tls.client.cert)"
_KEY = "this client's private key (--tls-key or distributed.comm.tls.client.key)"


def _ssl_reason(error: Exception) -> str:
    reason = getattr(error, "reason", None)
    return reason.replace("_", " ").lower() if reason else "not in PEM form"


def _tls_problem(scheduler: str, security: Any) -> Optional[str]:
    """What is wrong with the client's TLS settings for `scheduler`, if anything:
    the files are read before connecting, so that a missing or wrong one is
    named rather than seen as a failed handshake."""
    import ssl

    from distributed.comm.addressing import parse_address

    if parse_address(scheduler)[0] != "tls":
        if security.require_encryption:
            return "TLS is required (--tls-* or distributed.comm.require-encryption) but the address is not tls://"
        return None
    ca, cert, key = security.tls_ca_file, security.tls_client_cert, security.tls_client_key
    if not ca:
        return f"TLS needs {_CA}"
    if not cert:
        return f"TLS needs {_CERT} and its private key"
    for value, what in ((ca, _CA), (cert, _CERT), (key, _KEY)):
        if value and "\n" not in value:  # Dask takes a value with a newline as the PEM text itself
            try:
                open(value, "rb").close()
            except OSError as e:
                return f"{what} cannot be read: {e.strerror}"
    try:
        if "\n" in ca:
            ssl.create_default_context(cadata=ca)
        else:
            ssl.create_default_context(cafile=ca)
    except ssl.SSLError as e:
        return f"{_CA} is not a certificate ({_ssl_reason(e)})"
    if _under_passphrase(key or cert):
        # OpenSSL asks for it where it can (the terminal, or else standard
        # input and error, which would print its prompt among the batch's
        # lines and fail on a closed input) each time Dask loads the key.
        try:
            open("/dev/tty", "rb").close()
        except OSError:
            return f"{_KEY} is under a passphrase, and there is no terminal to type it at"
        return None  # typed there as Dask loads it, not once more for this look
    try:
        security.get_connection_args("client")
    except ssl.SSLError as e:
        return f"{_CERT} is not a certificate with its private key ({_ssl_reason(e)})"
    except OSError:
        # What OpenSSL raises for a key it cannot read otherwise.
        return f"{_KEY} cannot be loaded"
    return None


def _under_passphrase(value: str) -> bool:
    """Whether the private key in `value` (a PEM file, or the PEM text
    itself, as Dask takes either) is encrypted."""
    try:
        text = value.encode() if "\n" in value else open(value, "rb").read()
    except OSError:
        return False
    for block in text.split(b"-----BEGIN ")[1:]:
        if b"PRIVATE KEY-----" in block.split(b"\n", 1)[0]:
            return block.startswith(b"ENCRYPTED PRIVATE KEY-----") or b"Proc-Type: 4,ENCRYPTED" in block
    return False


def _handshake_error(error: BaseException) -> Optional[str]:
    """What a TLS failure in the exception chain of a connection means."""
    import ssl

    seen = set()
    todo = [error]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, ssl.SSLCertVerificationError):
            return f"the scheduler's certificate is not signed by {_CA} ({e.verify_message})"
        if isinstance(e, ssl.SSLError) and e.reason == "WRONG_VERSION_NUMBER":
            return "the scheduler does not speak TLS there (is it tcp://?)"
        if isinstance(e, ssl.SSLError) and "ALERT_" in (e.reason or ""):
            alert = e.reason.split("ALERT_", 1)[1].replace("_", " ").lower()
            if "certificate" in alert or "ca" in alert.split():
                return f"the scheduler refused this client's certificate ({alert})"
            return f"the scheduler refused the TLS handshake ({alert})"
        todo += [e.__cause__, e.__context__, getattr(e, "real_error", None)]
    return None


def _join(scheduler: str, security: Any) -> Any:
    """A client of the cluster at `scheduler`; ClusterError when it cannot be joined."""
    import dask
    from distributed import Client
    from distributed.security import Security

    if security is None and not dask.config.get("distributed.client.security-loader"):
        security = Security()  # what Client would take from Dask's configuration
    reason = None if security is None else _tls_problem(scheduler, security)
    if reason is None:
        try:
            return Client(scheduler, security=security)
        except Exception as e:
            reason = _handshake_error(e) or (str(e).strip().splitlines() or [type(e).__name__])[-1]
    raise ClusterError(f"{scheduler}: cannot join the cluster: {reason}")


# The name of the file a batch on a joined cluster makes in DST while it
# runs, for its workers to see (with 16 hex digits of its own after it).
RUN_MARK_PREFIX = ".dxfilter-batch-"


# The options run() passes on to each worker's converter (force is its own
# argument, and test_fault for tests only).
RUN_OPTIONS = ("stop_every", "buffer_kb", "layout", "charset", "filter")


def _checked_arguments(to: str, options: Optional[dict[str, Any]], scheduler: Optional[str],
                       counts: dict[str, Any], timeout: Any) -> dict[str, Any]:
    """run()'s arguments checked before anything is made or started, as the
    command checks its own: a bad option would otherwise fail every document
    of the tree, each after its retries, and a negative files_per_task never
    end.  Returns the options as the workers take them."""
    dxfilter.format_extension(to)
    if scheduler is not None and not (isinstance(scheduler, str) and scheduler.strip()):
        # An address of nothing (a shell variable that is not set) would
        # otherwise be a local cluster, converting where the caller meant a
        # cluster of many machines to.
        if not isinstance(scheduler, str):
            raise TypeError(f"scheduler must be an address, not {type(scheduler).__name__}")
        raise dxfilter.DxError("the scheduler's address is empty", "argument")
    for name, value in counts.items():
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if value < 0:
            raise dxfilter.DxError(f"invalid value {value} for {name} (expected 0 or more)", "argument")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not 0 <= timeout < math.inf:
        raise dxfilter.DxError(f"invalid value {timeout} for timeout (expected 0 or more seconds; 0: none)",
                               "argument")
    options = dict(options or {})
    unknown = sorted(set(options) - set(RUN_OPTIONS) - {"test_fault"})
    if unknown:
        raise TypeError(f"unknown option {unknown[0]!r} (the options are {', '.join(RUN_OPTIONS)})")
    if options.get("filter") is not None:
        # A path object goes to the workers as the string it stands for; a
        # joined cluster's workers, in directories of their own, get it
        # whole, as SRC and DST.
        options["filter"] = os.fspath(options["filter"])
        if scheduler:
            options["filter"] = os.path.join(os.getcwd(), options["filter"])
    if options.get("layout") and to != "text":
        raise dxfilter.DxError("the layout option goes with the text format", "argument")
    # The workers' converter made once here: a bad value or character set is
    # the caller's to mend.  A joined cluster's filter is on its workers'
    # machines, which may not be this one.
    dxfilter.Converter(**{k: v for k, v in options.items() if not (scheduler and k == "filter")}).close()
    return options


def run(
    src: dxfilter.PathLike,
    dst: dxfilter.PathLike,
    to: str,
    *,
    scheduler: Optional[str] = None,
    workers: int = 0,
    files_per_task: int = 0,
    timeout: int = 60,
    retries: int = 1,
    options: Optional[dict[str, Any]] = None,
    dashboard: bool = False,
    security: Any = None,
    progress: bool = False,
    force: bool = False,
) -> "Outcome":
    """Converts the tree.  The manifest in `dst` is appended to as results arrive
    and, when an earlier run had left one, rewritten whole at the end with one
    entry per document (left alone if it has that and this run added none).
    `src` and `dst` are paths, as strings or path objects.  The arguments are
    checked first: a bad one raises DxError of kind "argument" (TypeError for
    one of the wrong type, or an option that is not one of RUN_OPTIONS), and
    nothing is made."""
    options = _checked_arguments(to, options, scheduler,
                                 {"workers": workers, "files_per_task": files_per_task, "retries": retries}, timeout)
    src, dst = Path(src), Path(dst)
    # The fork server is a fork of this process once Dask is imported, if
    # nothing but the main thread runs then; otherwise multiprocessing's
    # own starts now, to import Dask while this process reads the tree.
    fork_server = not scheduler and _single_threaded()
    if not scheduler and not fork_server:
        _start_forkserver(fork=False)
    alone = _command and fork_server
    manifest_path = dst / MANIFEST
    # A first run (no manifest) converts every document there is: the
    # command imports Dask while a fork of it reads the tree.
    reading = _read_tree_aside(src) if alone and os.path.isdir(src) and not manifest_path.exists() else None
    if reading is not None:
        _import_dask(alone, dashboard)
    # DST is made once there is something to write in it: a cluster that
    # cannot be joined leaves no trace.
    plan = make_plan(src, dst, to, reading() if reading is not None else None, options)
    for message in plan.unreadable:
        print(f"{PROG}: {_one_line(message)}", file=sys.stderr, flush=True)
    refused = []
    for rel, message in plan.refused:
        doc, _, out_rel = job_paths(rel, plan.paths)
        print(f"{PROG}: {_one_line(message)}", file=sys.stderr, flush=True)
        refused.append(manifest_line(rel, out_rel, "failed", "", size_of(doc), 0, 0.0, message))
    workers = workers or os.cpu_count() or 1
    converted = failed = not_dx = 0
    converting = 0.0
    if plan.todo:
        if reading is None:
            _import_dask(alone, dashboard)
        import asyncio

        import dask
        import distributed.utils
        from distributed import Client, LocalCluster, as_completed

        if fork_server:
            _start_forkserver(fork=True)

        with contextlib.ExitStack() as cleanup:
            if scheduler:
                with _signals_to_the_main_thread():
                    client = cleanup.enter_context(_join(scheduler, security))
                starting = None  # the cluster's workers are there, or come as they will
            else:
                # Workers forked by the server started above.  Left to
                # itself, Dask would first import numpy and pandas here, when
                # installed, to name them among the modules the server loads;
                # the server is running already, so that would be time lost.
                cleanup.enter_context(dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}))
                # A connection on the loopback address is made at once or not
                # at all: one to a worker that has died is refused, and Dask
                # tries again until this much time has passed (30 s of its
                # own), as it may when a worker is killed just as it
                # finishes a task (the scheduler then still has the result
                # there, and fetches it from there for the client).
                cleanup.enter_context(dask.config.set({"distributed.comm.timeouts.connect": "5s"}))
                # As many tasks on a worker at a time as it has threads (see
                # threads_per_worker below), where Dask would send one more.
                cleanup.enter_context(dask.config.set({"distributed.scheduler.worker-saturation": 1.0}))
                if not dashboard:
                    # No HTTP routes on the scheduler and the workers: with no
                    # dashboard nothing asks for their pages (metrics, health),
                    # and making them costs the scheduler 8 ms before it is up,
                    # and each worker its own on its way to its first task.
                    cleanup.enter_context(dask.config.set({"distributed.scheduler.http.routes": [],
                                                           "distributed.worker.http.routes": []}))
                distributed.utils._forkserver_preload_set = True
                # A nanny looks for its new worker's first message every
                # 50 ms, which can leave a worker that is up unused for most
                # of that; it looks every 5 ms here.  (The workers' own copy
                # of the value, which they sleep three times over when they
                # fail to start, is the server's and unchanged.)
                cleanup.enter_context(_nanny_poll(0.005))
                cleanup.enter_context(_deaths_said_without_an_id())
                cleanup.enter_context(_versions_once())
                # The workers' directories in one of this run's own (where
                # Dask keeps them), removed after them: none is left behind by
                # a worker killed, and none that other runs left is purged
                # (and logged) here.
                workspace = tempfile.mkdtemp(prefix="dxfilter-batch-", dir=dask.config.get("temporary-directory", None))
                cleanup.callback(shutil.rmtree, workspace, ignore_errors=True)
                # The cluster and its client, closed on the way out as Dask
                # closes them, unless the command has ended the workers.
                closing = cleanup.enter_context(contextlib.ExitStack())
                # Every server of the cluster on the loopback address: Dask's
                # HTTP servers (the dashboard's, and the metrics' that run even
                # without one) would otherwise listen on every interface.
                with _signals_to_the_main_thread():
                    cluster = closing.enter_context(LocalCluster(
                        n_workers=0,
                        # Two threads, one conversion process: the second task's
                        # request waits in that process's input while the first
                        # is converted (see _worker._Shared).  Two tasks a worker
                        # at a time, no more: a third waiting on the worker would
                        # be one that a worker which has run out cannot take.
                        threads_per_worker=2,
                        processes=True,
                        host="127.0.0.1",
                        dashboard_address="127.0.0.1:8787" if dashboard else None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:8787" if dashboard else "127.0.0.1:0"},
                        worker_class=_loopback_nanny(),
                        silence_logs=50,
                        local_directory=workspace,
                    ))
                # The workers start while the client connects and the tasks
                # are cut and sent: each takes its first task as it joins.
                # (A cluster started with its workers, or a client of the
                # cluster object, would wait for the last.)
                async def start_workers() -> None:
                    asyncio.get_running_loop().set_exception_handler(_unsaid_start_failures)
                    cluster.scale(workers)
                    # The start that scale() asks for, awaited (it is the same
                    # one: this call makes it, scale's callback finds it).
                    await cluster._correct_state()
                    # A worker killed as it started leaves its nanny without
                    # one (see LoopbackNanny): the others do its share, but
                    # with none there the tasks would wait for ever.
                    if not any(nanny.worker_address for nanny in cluster.workers.values()):
                        raise RuntimeError("every worker process ended as it started")

                starting = asyncio.run_coroutine_threadsafe(start_workers(), cluster.loop.asyncio_loop)
                closing.callback(_close_what_started, cluster, starting)
                client = closing.enter_context(Client(cluster.scheduler_address, loop=cluster.loop))
            if scheduler and not client.nthreads():
                # Dask would hold the tasks until workers come, saying
                # nothing; and the tasks are cut for the threads there are.
                print(f"{PROG}: {scheduler}: no workers in the cluster yet; waiting for one to join",
                      file=sys.stderr, flush=True)
                client.wait_for_workers(1)
            made_dst = not dst.is_dir()
            dst.mkdir(parents=True, exist_ok=True)
            slots = sum(client.nthreads().values()) if scheduler else workers
            # What the tree has that is not DX is left alone, as dxconv -r
            # leaves it, unless forced: converted, it would be said "ok",
            # its output what the filter makes of any bytes.
            options = {**(options or {}), **({} if force else {"skip_not_dx": True})}
            settings = {"to": to, "timeout": timeout, "retries": retries, "options": options, **plan.paths}
            if scheduler:
                # A joined cluster's workers have working directories of
                # their own: SRC and DST go to them as absolute paths, and
                # with a file of this run's own made in DST, by which each
                # worker sees that its DST is this one (a shared file
                # system) before it writes there.  The manifest would not
                # do: a directory of that name on a worker's own disk may
                # hold one, left by a run there.  (Joined to the working
                # directory as they are, not normalised: "link/.." is where
                # the link leads, as here.)
                settings["src"] = os.path.join(os.getcwd(), plan.paths["src"])
                settings["dst"] = os.path.join(os.getcwd(), plan.paths["dst"])
            groups = task_groups(plan.todo, slots, files_per_task)
            # Dask records the source of the code that submits the tasks, for
            # its dashboard: it looks for the module of the first frame not
            # in its ignored modules by resolving the path of every module
            # loaded, 15 to 20 ms here.  This package's frames are never the
            # user's code; as a command, neither are the interpreter's.
            ignored = list(dask.config.get("distributed.diagnostics.computations.ignore-modules"))
            ignored.append(r"dxfilter(\.|$)")
            if getattr(getattr(sys.modules["__main__"], "__spec__", None), "name", None) == "dxfilter.batch":
                ignored += [r"runpy$", r"__main__$"]
            cleanup.enter_context(dask.config.set({"distributed.diagnostics.computations.ignore-modules": ignored}))
            # Opened before any task is sent: a manifest that cannot be
            # written fails the run before anything is converted.
            log = _open_manifest(manifest_path, refused)
            cleanup.callback(log.close)
            if scheduler:
                # (After the manifest, so that a DST that cannot be written
                # is said of the manifest, as on a local cluster.)
                mark = dst / f"{RUN_MARK_PREFIX}{secrets.token_hex(8)}"
                mark.touch(exist_ok=False)
                cleanup.callback(mark.unlink, missing_ok=True)
                settings["seen"] = settings["dst"] + mark.name
            began = time.monotonic()
            # Dask starts the tasks of one map in their order, as the
            # shrinking sizes need.
            futures = client.map(convert_group, ["\0".join(g) for g in groups], settings=settings, pure=False)
            group_of = {f.key: g for f, g in zip(futures, groups)}
            meter = Progress(len(plan.todo), progress)
            lost = []  # set when the joined cluster's scheduler is gone
            with log:

                def record(future: Any, result: Any) -> None:
                    if log.closed:  # interrupted: the cluster's closing cancels what is left
                        return
                    if future.cancelled():
                        # Only a client that lost its scheduler has its tasks
                        # cancelled: they did not end, and stay out of the
                        # manifest, for a rerun to convert.
                        return
                    group = group_of.pop(future.key)
                    # What the task returned, or else why it failed (its
                    # workers kept dying, say), as (type, error, traceback)
                    # or the error.  Not the future's status: the death of
                    # the worker that holds a result makes it pending again
                    # after the result came.
                    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], str):
                        lines, failures = result
                    else:
                        error = result[1] if isinstance(result, tuple) else result
                        lines, failures = failed_documents(group, plan.paths, f"{type(error).__name__}: {error}")
                    _append(log, manifest_path, lines)
                    # JSON has the quotes of a name or a message escaped:
                    # only a result's are bare.
                    meter.add(len(group), failures, lines.count('"result": "skipped"'))

                async def collect() -> None:
                    # On the client's event loop, which fetches each task's
                    # result as the task ends, many at a time.  Fetching them
                    # one by one from this thread (future.result() after
                    # as_completed) costs a round trip between the threads
                    # per task, which at the end of a run, where tasks are
                    # small and end together, held the last results back by
                    # a tenth of a second with eight workers.
                    results = as_completed(futures, loop=client.loop, with_results=True, raise_errors=False)
                    # Each future is then held by as_completed alone until it
                    # comes, and let go once recorded: the cluster forgets a
                    # task whose result is in, so the death of the worker that
                    # held the result does not make it run again.
                    futures.clear()
                    async for future, result in results:
                        record(future, result)

                async def watch(taking: Any) -> None:
                    said = False
                    looked = time.monotonic()
                    while True:
                        await asyncio.sleep(0.1)
                        if client.status != "running":
                            # The scheduler is gone, and the tasks with it:
                            # Dask cancels them, but a result it had begun to
                            # fetch from there never comes.
                            lost.append(True)
                            taking.cancel()
                            return
                        if time.monotonic() - looked < 2:
                            continue
                        looked = time.monotonic()
                        # A cluster whose workers are all gone (dead, or
                        # unable to take the tasks: without this package,
                        # say) holds the tasks until one joins, saying
                        # nothing: said as at the start.
                        try:
                            workers = await asyncio.wait_for(client.scheduler.ncores(), 10)
                        except Exception:
                            continue
                        if not workers and not said:
                            meter.clear()
                            print(f"{PROG}: {scheduler}: no workers left in the cluster (their logs say why);"
                                  " waiting for one to join", file=sys.stderr, flush=True)
                        said = not workers

                async def start_and_collect() -> None:
                    taking = asyncio.ensure_future(collect())
                    if scheduler:
                        watching = asyncio.ensure_future(watch(taking))
                        taking.add_done_callback(lambda _: watching.cancel())
                        try:
                            await taking
                        except asyncio.CancelledError:
                            if not lost:
                                raise
                        return
                    if starting is not None:
                        # A worker that fails to start fails the run, as it
                        # would have failed to start the cluster.  Shielded:
                        # a stop signal cancels this coroutine, and the
                        # cancel would otherwise reach the start itself,
                        # which then never hands its workers to the cluster;
                        # the cluster's close, which closes the workers it
                        # has, would leave them running and fail on them.
                        try:
                            await asyncio.shield(asyncio.wrap_future(starting))
                        except BaseException:
                            taking.cancel()
                            raise
                    await taking

                try:
                    client.sync(start_and_collect)
                except BaseException as error:
                    if starting is None or not starting.done() or starting.cancelled() or not starting.exception():
                        raise
                    if made_dst and not meter.done:
                        # Nothing was converted: no trace, as when the cluster
                        # cannot start at all.
                        log.close()
                        with contextlib.suppress(OSError):
                            manifest_path.unlink()
                            dst.rmdir()
                    if not isinstance(error, Exception):
                        raise
                    raise ClusterError(f"the local cluster's workers could not start: {_first_cause(error)}") from error
            meter.clear()
            if scheduler and group_of:
                left = sum(len(group) for group in group_of.values())
                raise ClusterError(f"{scheduler}: lost the cluster's scheduler: {left} of {len(plan.todo)}"
                                   " documents were not converted (a rerun converts them)")
            converting = time.monotonic() - began
            if alone:
                _end_local_workers(cluster)
                closing.pop_all()  # nothing left to close
            failed = meter.failed
            not_dx = meter.not_dx
            converted = meter.done - failed - not_dx
    elif refused:
        dst.mkdir(parents=True, exist_ok=True)
        _open_manifest(manifest_path, refused).close()
    failed += len(refused)
    if plan.previous or not plan.previous_compact:
        # One entry per document again: the old ones with this run's on top
        # (what the manifest has past its old end), unless it has one
        # already and this run added none.  A manifest with no entry but
        # half a line (its first run cut short as it wrote) is one too.
        added, _, _ = _read_manifest(manifest_path, plan.previous_end)
        if added or not plan.previous_compact:
            entries = plan.previous
            entries.update(added)
            _rewrite_manifest(manifest_path, entries)
    elif not manifest_path.exists():
        dst.mkdir(parents=True, exist_ok=True)
        manifest_path.touch()
    return Outcome(converted, failed, plan.skipped, converting, plan.unreadable, not_dx)


def _close_what_started(cluster: Any, starting: Any) -> None:
    """Before a local cluster is closed on the way out (an error, a stop):
    Dask gives the cluster the workers it has started only once every one
    has, so when one fails (a stop signal sent to the whole group kills the
    server that forks them, or a worker as it starts) the others would be
    left out of the cluster's close, running, and the close fail on them.
    Once the start is over, they are the cluster's."""
    from distributed.core import Status

    with contextlib.suppress(BaseException):
        starting.result(timeout=60)

    async def adopt() -> None:
        for nanny in list(cluster._created):
            if nanny not in cluster.workers.values() and nanny.status not in (
                    Status.closing, Status.closed, Status.failed):
                cluster.workers.setdefault(nanny.name, nanny)

    with contextlib.suppress(Exception):  # the error on the way out stays the one to report
        cluster.sync(adopt)


def _unsaid_start_failures(loop: Any, context: dict[str, Any]) -> None:
    """The exception handler of the local cluster's event loop.  Of the
    workers that fail to start, Dask passes on the first failure (the run
    says why it failed, or it is stopping, by a signal sent to the whole
    group that killed workers as they started) and leaves the others to be
    printed, each with its traceback, as never retrieved."""
    future = context.get("future")
    coroutine = getattr(future, "get_coro", lambda: None)()
    if (context.get("message") == "Task exception was never retrieved"
            and getattr(coroutine, "__qualname__", "") == "_wrap_awaitable"):
        return
    loop.default_exception_handler(context)


def _end_local_workers(cluster: Any) -> None:
    """Ends the workers of the command's own local cluster, every result in
    and recorded, by killing them rather than closing them, client,
    workers and scheduler, as Dask would (20 to 30 ms of the user's time).
    They hold nothing: each output is in place, whole, before its result is
    sent, and no task runs once every result is in.  A worker's conversion
    process, idle then, sees its input end with the worker and ends too;
    the command then leaves at once (see the end of this file), and its
    workers' directories go with the run's own.  A run cut short (an error,
    a stop signal) closes its cluster as Dask does."""
    import asyncio

    _stopping.set()  # no worker is started again in the place of one killed

    async def end() -> None:
        processes = [n.process for n in list(cluster.workers.values()) if getattr(n, "process", None) is not None]
        for process in processes:
            if process.pid:
                with contextlib.suppress(OSError):
                    os.kill(process.pid, signal.SIGKILL)
        # Awaited on the cluster's event loop: as Dask sees each worker die
        # it lets go of what the worker's process had, and the semaphores
        # of its queues are freed then, each removed and struck off
        # multiprocessing's resource tracker.  The command leaving between
        # the two would leave the tracker one to warn of as leaked.
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.gather(*(p.stopped.wait() for p in processes)), 5)

    cluster.sync(end)


def _rewrite_manifest(path: Path, entries: dict[str, dict[str, Any]]) -> None:
    fd, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for rel in sorted(entries):
                e = entries[rel]
                f.write(manifest_line(*(e.get(k) for k in MANIFEST_KEYS)))
        os.replace(temporary, path)
    except BaseException as error:
        os.unlink(temporary)
        if isinstance(error, OSError) and error.filename is None:  # the write's, which names nothing
            raise _cannot_write(error, path) from None
        raise


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _natural(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


# Set by main(): the process is the command's own.
_command = False

# The signals that stop the command (STOP_SIGNALS) each unwind it as Ctrl-C
# does; the one that stopped it is the one it then dies of.
_stopped_by: Optional[int] = None
_stopping = threading.Event()


class _Stopped(KeyboardInterrupt):
    """A stop signal, raised where the command is: the cluster is closed
    and its workers' directories removed on the way out, as after Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _on_stop_signal(signum: int, _frame: Any) -> None:
    _stopping.set()
    # What the cluster was sending is let go, and its connections close
    # under it: Dask and Tornado would log it, result by result and
    # connection by connection (a joined cluster's client logs as Dask's
    # settings say), where the stop's one line says it all.  The command is
    # ending: it logs nothing more.
    logging.disable(logging.CRITICAL)
    # Once: a second signal would cut the closing short, and leave what the
    # closing removes.
    for sig in STOP_SIGNALS:
        if signal.getsignal(sig) is _on_stop_signal:
            signal.signal(sig, signal.SIG_IGN)
    raise _Stopped(signum)


def _stop_where_it_is_taken(unraisable: Any) -> None:
    """sys.unraisablehook while the command runs.  Python runs a signal's
    handler between any two instructions of the main thread, also in code
    whose exceptions it cannot pass on (a weak reference's callback, a
    __del__, as modules are imported): it drops them there, saying so on
    standard error.  A stop dropped so would leave the command running with
    the stop signals ignored; it is raised again by the same signal, sent
    again to the main thread a moment later, once out of that code (sent
    from here, the handler would run here, and its stop be dropped again)."""
    if isinstance(unraisable.exc_value, _Stopped):
        signum = unraisable.exc_value.signum
        signal.signal(signum, _on_stop_signal)
        with _signals_to_the_main_thread():
            threading.Timer(0.001, signal.pthread_kill, (threading.main_thread().ident, signum)).start()
        return
    _unraisable_before(unraisable)


_unraisable_before = sys.__unraisablehook__  # the hook the command found, for all else


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog=f"python3 -m {PROG}",
        description="Converts the DX documents of a tree on a Dask cluster.",
    )
    parser.add_argument("src", type=Path, help="the tree of *.dx documents")
    parser.add_argument("dst", type=Path, help="where the outputs and manifest.jsonl go")
    parser.add_argument("-t", "--to", default="text", help="the output format (default text)")
    parser.add_argument("--scheduler", help="join the Dask cluster at this address (tcp://host:8786, tls://...)")
    parser.add_argument("--workers", type=_positive, default=0, help="local worker processes (default: cores)")
    parser.add_argument("--files-per-task", type=_positive, default=0, help="documents per task (default: automatic)")
    parser.add_argument("--timeout", type=_natural, default=60, help="seconds per document (default 60; 0: none)")
    parser.add_argument("--retries", type=_natural, default=1, help="tries after a crash or timeout (default 1)")
    parser.add_argument("--stop-every", type=_natural, default=0, help="as dxconv --stop-every")
    parser.add_argument("--buffer-kb", type=_natural, default=0, help="as dxconv --buffer-kb")
    parser.add_argument("--charset", help="as dxconv --charset")
    parser.add_argument("--layout", action="store_true", help="as dxconv --layout (with the text format)")
    parser.add_argument("--dashboard", action="store_true", help="serve the local cluster's dashboard on 127.0.0.1:8787")
    parser.add_argument("--tls-ca-file", help="TLS: the CA certificate of the cluster")
    parser.add_argument("--tls-cert", help="TLS: this client's certificate")
    parser.add_argument("--tls-key", help="TLS: this client's private key")
    parser.add_argument("--force", action="store_true", help="convert what the tree has that does not look like DX too")
    parser.add_argument("--no-progress", action="store_true", help="no progress line, even on a terminal")
    parser.add_argument("--test-fault", action="store_true", help=argparse.SUPPRESS)  # tests only
    args = parser.parse_args(argv)

    try:
        dxfilter.format_extension(args.to)
    except dxfilter.DxError as e:
        parser.error(str(e))
    if not args.src.exists():
        print(f"{PROG}: {args.src}: no such file or directory", file=sys.stderr)
        return 1
    options: dict[str, Any] = {}
    if args.stop_every:
        options["stop_every"] = args.stop_every
    if args.buffer_kb:
        options["buffer_kb"] = args.buffer_kb
    if args.charset:
        options["charset"] = args.charset
    if args.layout:
        if args.to != "text":
            parser.error("--layout goes with the text format")
        options["layout"] = True
    if args.test_fault:
        options["test_fault"] = True
    if (args.tls_ca_file or args.tls_cert or args.tls_key) and not args.scheduler:
        parser.error("--tls-ca-file, --tls-cert and --tls-key go with --scheduler (a local cluster stays on 127.0.0.1)")
    try:
        # a bad character set is the user's to mend, here
        _checked_arguments(args.to, options, args.scheduler, {}, args.timeout)
    except dxfilter.DxError as e:
        parser.error(str(e))

    global _command, _stopped_by, _unraisable_before
    _command = True
    _stopping.clear()
    # A signal ignored when the command began (nohup, a background job)
    # stays ignored; a program's own handler stays too, and these are the
    # program's again when main() returns.
    handlers = {}
    unraisable = _unraisable_before = sys.unraisablehook
    logging_disabled = logging.root.manager.disable  # a stop disables logging (see _on_stop_signal)
    if threading.current_thread() is threading.main_thread():
        for sig in STOP_SIGNALS:
            if signal.getsignal(sig) in (signal.SIG_DFL, signal.default_int_handler):
                handlers[sig] = signal.signal(sig, _on_stop_signal)
        if handlers:
            sys.unraisablehook = _stop_where_it_is_taken
    start = time.monotonic()
    try:
        outcome = run(
            args.src,
            args.dst,
            args.to,
            scheduler=args.scheduler,
            workers=args.workers,
            files_per_task=args.files_per_task,
            timeout=args.timeout,
            retries=args.retries,
            options=options,
            dashboard=args.dashboard,
            security=_security(args),
            progress=not args.no_progress and sys.stderr.isatty(),
            force=args.force,
        )
    except ClusterError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        # A file of the run's own that cannot be read or written (DST, its
        # manifest): said in a line, as dxconv says it.  The outputs
        # written so far stay, and a rerun converts what the manifest lacks.
        if e.filename is None:
            raise
        print(f"{PROG}: {_one_line(f'{_quoted(os.fsdecode(e.filename))}: {e.strerror}')}", file=sys.stderr)
        return 1
    except _Stopped as e:
        # The manifest has every task that ended; a rerun converts the rest.
        _stopped_by = e.signum
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 1
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        sys.unraisablehook = unraisable
        logging.disable(logging_disabled)
    seconds = time.monotonic() - start
    # A directory that could not be read counts as one failure, as dxconv
    # counts it.
    failed = outcome.failed + len(outcome.unreadable)
    total = outcome.converted + failed
    not_dx = f", {outcome.not_dx} skipped as not DX (--force converts them)" if outcome.not_dx else ""
    print(
        f"{PROG}: {outcome.converted} of {total} documents converted, {failed} failed,"
        f" {outcome.skipped} up to date{not_dx} ({seconds:.2f} s, {outcome.seconds_converting:.2f} s converting)",
        file=sys.stderr,
    )
    return 1 if failed else 0


if __name__ == "__main__":
    code = main()
    # Every result is in, the manifest closed and the cluster shut down:
    # leave without the interpreter's teardown of Dask's modules and
    # threads, a twentieth of a second that would only make the user wait.
    # Only multiprocessing's own clean-up is run first: it removes the
    # directory of the fork server's socket, which would be left behind.
    import multiprocessing.util

    multiprocessing.util._exit_function()
    sys.stdout.flush()
    sys.stderr.flush()
    if _stopped_by is not None:  # dies of the signal, as the shell expects
        signal.signal(_stopped_by, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [_stopped_by])
        os.kill(os.getpid(), _stopped_by)
    os._exit(code)
