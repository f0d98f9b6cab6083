"""python3 -m dxfilter.batch on a local Dask cluster (loopback only): a
killed worker loses nothing, a rerun converts nothing, and a document that
crashes or hangs its converter is one failed entry."""

from __future__ import annotations

import contextlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional

import psutil
import pytest

from conftest import BUILD, EXAMPLES, too_deep

SUMMARY_PREFIX = "dxfilter.batch: "


def batch(src: Path, dst: Path, *args: str, wait: bool = True, timeout: float = 180, session: bool = False,
          file_limit: int = 0, cwd: Optional[Path] = None, **env: str):
    """Runs the batch; with `session`, as the leader of a process group of
    its own, as a terminal starts a command: with the stop signals taken as
    the system takes them, even when these tests run under nohup or in the
    background, where the batch would inherit them ignored (and rightly
    keep them so).  With `file_limit`, the batch and its processes cannot
    make a file larger than that many bytes (a write past it fails)."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"), **env)
    cmd = [sys.executable, "-m", "dxfilter.batch", str(src), str(dst), "--no-progress", *args]

    def as_from_a_terminal() -> None:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)

    def limited() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    setup = as_from_a_terminal if session else limited if file_limit else None
    assert not (session and file_limit)
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=session, preexec_fn=setup, cwd=cwd)
    if not wait:
        return proc
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_tree(proc)
        raise
    return proc.returncode, out, err


def kill_tree(proc: subprocess.Popen) -> None:
    try:
        family = psutil.Process(proc.pid).children(recursive=True)
    except psutil.NoSuchProcess:
        family = []
    for p in family:
        p.kill()
    proc.kill()
    proc.communicate()


@contextlib.contextmanager
def killed_on_failure(proc: subprocess.Popen):
    """What a test does with a running batch: should it fail (an assertion,
    a time limit), the batch and everything it started are killed."""
    try:
        yield
    except BaseException:
        kill_tree(proc)
        raise


def manifest(dst: Path) -> list[dict]:
    return [json.loads(line) for line in (dst / "manifest.jsonl").read_text().splitlines() if line.strip()]


def reference(dxconv_bin: Path, src: Path, out: Path, *args: str) -> None:
    subprocess.run([str(dxconv_bin), "-r", "-j", "4", *args, "-o", str(out), str(src)], check=True,
                   capture_output=True, timeout=120)


def tree_files(root: Path) -> dict[str, bytes]:
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def outputs(dst: Path) -> dict[str, bytes]:
    """The files a batch wrote in DST but its manifest."""
    got = tree_files(dst)
    del got["manifest.jsonl"]
    return got


def directories(root: Path) -> list[str]:
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_dir())


def summary(err: str) -> str:
    return [line for line in err.splitlines() if line.startswith(SUMMARY_PREFIX)][-1]


def workers_of(proc: subprocess.Popen) -> list[psutil.Process]:
    """The local cluster's worker processes: those that the batch's fork
    server (a child of the batch, a fork of it) forked; the batch's other
    child, multiprocessing's resource tracker, has none."""
    found = []
    for child in psutil.Process(proc.pid).children():
        try:
            found.extend(child.children())
        except psutil.NoSuchProcess:
            continue
    return found


def conversion_processes(worker: psutil.Process) -> list[psutil.Process]:
    return worker.children()  # a worker starts no other process


def test_a_documents_entry_is_in_the_bytes_json_dumps_gives() -> None:
    """The conversion process writes each entry itself, for speed: the same
    bytes as manifest_line (json.dumps), which readers of the manifest and
    the batch's count of skipped files both rely on."""
    from dxfilter._child import _entry, manifest_line

    odd = os.fsdecode(b"caf\xe9 \xff/\"q\\\n\t.dx")
    for values in [
        ("a.dx", "a.txt", "ok", "DEC DX 3.1", 1022, 714, 0.000603, None, 1798143868919768700, "text"),
        (odd, "\u00e9 \u00fc \u20ac/\U0001f600.txt", "failed", "", 0, 0, 1e-06,
         f"{odd}: \x00\x1f\x7f \u2028 \udcff", None, f"text --filter {odd}"),
        ("s.dx", "s.txt", "skipped", "DEC DX 3.0 and below", 10**12, 0, 12.5, "s.dx: not a DX document", -1,
         "html --charset 'DEC MCS'"),
        ("big.dx", "big.txt", "failed", "DEC DX 3.1", 2**31, 7, 123456.789012, "big.dx: only the first", 0,
         "text --layout"),
    ]:
        assert _entry(*values) == manifest_line(*values), values


def test_tasks_shrink_reach_every_worker_and_run_in_separate_stretches() -> None:
    from dxfilter.batch import task_groups

    for count, slots in [(20000, 1), (20000, 4), (20000, 8), (1200, 3), (14, 2), (40, 8), (3, 4), (1, 1)]:
        todo = [f"d{i // 500:03}/doc{i:06}.dx" for i in range(count)]
        tasks = task_groups(todo, slots)
        sizes = [len(t) for t in tasks]
        case = (count, slots, sizes)
        assert sorted(name for t in tasks for name in t) == todo, case  # each document once
        assert all(t == sorted(t) and todo.index(t[-1]) - todo.index(t[0]) == len(t) - 1 for t in tasks), case
        assert max(sizes) <= 1000, case
        assert len(tasks) >= min(count, slots), case  # no worker idle while another has two tasks' work
        assert all(size <= 50 for size in sizes[-slots:]), case  # the workers finish together
        # The tasks at work together are from different stretches of the list.
        lanes = min(count, slots)
        stretch = -(-count // lanes)
        for at in range(0, len(tasks) - lanes + 1, lanes):
            starts = [todo.index(t[0]) // stretch for t in tasks[at : at + lanes]]
            assert len(set(starts)) == len(starts), (case, at, starts)
    assert [len(t) for t in task_groups([str(i) for i in range(10)], 1, files_per_task=3)] == [3, 3, 3, 1]
    assert task_groups([], 4) == []


def test_the_plan_names_inputs_and_outputs_as_given(tmp_path: Path, monkeypatch) -> None:
    """As the user spells SRC and DST, so the failure messages name the files."""
    from dxfilter._child import job_paths
    from dxfilter.batch import make_plan

    (tmp_path / "src" / "d").mkdir(parents=True)
    (tmp_path / "src" / "d" / "a.dx").write_bytes(b"x")
    (tmp_path / "src" / "b.DX").write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    tree = [("src/b.DX", "out/b.txt", "b.txt"), ("src/d/a.dx", "out/d/a.txt", "d/a.txt")]
    top = str(tmp_path)
    cases = [  # SRC, DST, (input, output, output relative to DST) of each document
        ("src", "out", tree),
        ("./src/", "out/", tree),
        (top + "//src", top + "/out", [(f"{top}/{i}", f"{top}/{o}", r) for i, o, r in tree]),
        (".", "out", [("src/b.DX", "out/src/b.txt", "src/b.txt"), ("src/d/a.dx", "out/src/d/a.txt", "src/d/a.txt")]),
        ("src/d/a.dx", "out", [("src/d/a.dx", "out/a.txt", "a.txt")]),
        ("./src/b.DX", "out", [("src/b.DX", "out/b.txt", "b.txt")]),
    ]
    for src, dst, want in cases:
        plan = make_plan(Path(src), Path(dst), "text")
        assert [job_paths(rel, plan.paths) for rel in plan.todo] == want, (src, dst)


def test_a_killed_worker_loses_nothing_and_a_rerun_converts_nothing(
    tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path
) -> None:
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    count = 1200
    subprocess.run([str(dxgen_tree_bin), "--count", str(count), "--per-dir", "300", str(src)], check=True)
    reference(dxconv_bin, src, ref)

    # Small tasks, so that the run lasts long enough to kill a worker in it.
    # Its temporary files (Dask's workers' directories, the fork server's
    # socket) go to a folder of its own, which must be left empty.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    proc = batch(src, dst, "--workers", "3", "--files-per-task", "4", wait=False, session=True, TMPDIR=str(scratch))
    with killed_on_failure(proc):
        log = dst / "manifest.jsonl"
        wait_for_entries(proc, log, 60, seconds=90)
        workers = workers_of(proc)
        assert len(workers) == 3, "the local cluster has three worker processes"
        # One conversion process each: the one a worker makes ready ahead of
        # its first task, a fork of itself rather than a new interpreter, is
        # the one its thread goes on with.
        assert [len(conversion_processes(w)) for w in workers] == [1, 1, 1]
        assert all(c.cmdline() == w.cmdline() for w in workers for c in conversion_processes(w))
        # Dask's malloc trim setting for its workers is not passed on to them.
        assert all("MALLOC_TRIM_THRESHOLD_" not in c.environ() for w in workers for c in conversion_processes(w))
        # No server of the local cluster listens beyond the loopback address.
        listening = [
            (p.pid, c.laddr.ip, c.laddr.port)
            for p in [psutil.Process(proc.pid), *psutil.Process(proc.pid).children(recursive=True)]
            for c in p.connections(kind="inet")
            if c.status == psutil.CONN_LISTEN
        ]
        assert listening and all(ip == "127.0.0.1" for _, ip, _ in listening), listening
        victim = workers[0]
        done_before = log.read_text().count("\n")
        assert done_before < count, "the batch was still running when the worker was killed"
        os.kill(victim.pid, signal.SIGKILL)
        victim.wait(timeout=10)
        out, err = proc.communicate(timeout=150)
    assert proc.returncode == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}{count} of {count} documents converted, 0 failed, 0 up to date")
    assert list(scratch.iterdir()) == []
    # Every worker and conversion process ends with the batch, the worker
    # started in place of the one killed among them.
    assert [p.cmdline() for p in group_left(proc)] == []

    entries = manifest(dst)
    assert len(entries) == count
    assert len({e["path"] for e in entries}) == count
    assert all(e["result"] == "ok" and e["message"] is None for e in entries)
    assert {e["variant"] for e in entries} == {"DEC DX 3.1", "DEC DX 3.0 and below"}
    assert all(e["bytes_in"] >= 4096 and e["bytes_out"] > 0 for e in entries)

    got = outputs(dst)
    want = tree_files(ref)
    assert sorted(got) == sorted(want)  # nothing more, nothing less: no temporary file left
    assert [name for name in want if got[name] != want[name]] == []

    # A rerun converts nothing and leaves every output as it was.
    stamps = {p: p.stat().st_mtime_ns for p in dst.rglob("*.txt")}
    code, _, err = batch(src, dst, "--workers", "2")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 0 documents converted, 0 failed, {count} up to date")
    assert {p: p.stat().st_mtime_ns for p in dst.rglob("*.txt")} == stamps
    assert len(manifest(dst)) == count

    # An input changed since its output was written is converted again, alone.
    changed = src / "d001" / "doc000300.dx"
    later = (dst / "d001" / "doc000300.txt").stat().st_mtime_ns + 1_000_000_000
    os.utime(changed, ns=(later, later))
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}1 of 1 documents converted, 0 failed, {count - 1} up to date")


# A Dask worker preload (run by each worker as it starts, before it joins the
# scheduler): the first workers to take one of the PLACES in the directory
# HOLD stop there, their process ids in their places, until they are killed.
# The others go on.
HOLDING_PRELOAD = """
import os, time
HOLD, PLACES = os.environ["HOLD"], int(os.environ["PLACES"])

def dask_setup(worker):
    for place in range(PLACES):
        try:
            fd = os.open(os.path.join(HOLD, str(place)), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            continue
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        while True:
            time.sleep(1)
"""


@pytest.mark.parametrize("workers, killed", [(4, 3), (1, 1)], ids=["three of four", "the only one"])
def test_workers_killed_as_they_start_hold_nothing_up(
    tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path, workers: int, killed: int
) -> None:
    """Killed before they have joined the cluster: the worker left converts
    everything, and the batch ends (each worker started again beside the
    start under way could have held it for ever, every result in); with
    none left, the batch says so and ends.  The workers to kill are held as
    they start, so that none has joined by the time it is killed, however
    slow the machine."""
    src, dst, ref, hold = tmp_path / "src", tmp_path / "dst", tmp_path / "ref", tmp_path / "hold"
    subprocess.run([str(dxgen_tree_bin), "--count", "40", "--per-dir", "20", str(src)], check=True)
    reference(dxconv_bin, src, ref)
    hold.mkdir()
    preload = tmp_path / "holding_preload.py"
    preload.write_text(HOLDING_PRELOAD)
    proc = batch(src, dst, "--workers", str(workers), "--files-per-task", "2", wait=False, session=True,
                 DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(preload)]), HOLD=str(hold), PLACES=str(killed))
    with killed_on_failure(proc):
        deadline = time.monotonic() + 60
        victims: set[int] = set()
        while len(victims) < killed and proc.poll() is None and time.monotonic() < deadline:
            for place in hold.iterdir():
                pid = place.read_text()
                if pid and int(pid) not in victims:
                    os.kill(int(pid), signal.SIGKILL)
                    victims.add(int(pid))
            time.sleep(0.001)
        assert len(victims) == killed, proc.communicate()
        out, err = proc.communicate(timeout=60)
    if killed == workers:
        assert proc.returncode == 1
        assert err.splitlines()[-1] == (f"{SUMMARY_PREFIX}the local cluster's workers could not start: "
                                        "RuntimeError: every worker process ended as it started")
        return
    assert proc.returncode == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}40 of 40 documents converted, 0 failed")
    assert outputs(dst) == tree_files(ref)


def test_a_document_that_crashes_or_hangs_is_one_failed_entry(tmp_path: Path, dxconv_bin: Path,
                                                                dxgen_tree_bin: Path) -> None:
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", "12", "--per-dir", "6", str(src)], check=True)
    header = next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes()[:118]  # a DX 3.1 header
    (src / "d000" / "crash.dx").write_bytes(header + b"Text with DXCONV-TEST-CRASH in it.\r\n")
    (src / "d001" / "hang.dx").write_bytes(header + b"Text with DXCONV-TEST-HANG in it.\r\n")
    reference(dxconv_bin, src, ref)  # the switch is off there: both convert

    # What a worker killed in another run left where Dask keeps its workers'
    # directories: this run's are its own, so it neither purges nor logs that.
    scratch = tmp_path / "scratch"
    (scratch / "dask-worker-space" / "worker-left").mkdir(parents=True)
    (scratch / "dask-worker-space" / "worker-left.dirlock").touch()

    crash_message = f"{src}/d000/crash.dx: the conversion crashed (SIGSEGV) (2 attempts)"
    hang_message = f"{src}/d001/hang.dx: timed out after 2 s (2 attempts)"
    code, _, err = batch(src, dst, "--workers", "2", "--files-per-task", "5", "--timeout", "2", "--retries", "1",
                         "--test-fault", DASK_TEMPORARY_DIRECTORY=str(scratch))
    assert code == 1
    assert summary(err).startswith(f"{SUMMARY_PREFIX}12 of 14 documents converted, 2 failed, 0 up to date")
    # Each failure is one line naming the file, then the summary: nothing else.
    assert sorted(err.splitlines()) == sorted([SUMMARY_PREFIX + crash_message, SUMMARY_PREFIX + hang_message,
                                               summary(err)])
    assert sorted(p.name for p in scratch.rglob("*")) == ["dask-worker-space", "worker-left", "worker-left.dirlock"]
    entries = {e["path"]: e for e in manifest(dst)}
    assert len(entries) == 14
    crash, hang = entries.pop("d000/crash.dx"), entries.pop("d001/hang.dx")
    assert crash["result"] == hang["result"] == "failed"
    assert crash["message"] == crash_message and hang["message"] == hang_message
    assert all(e["result"] == "ok" for e in entries.values())
    for rel, e in entries.items():
        assert (dst / e["output"]).read_bytes() == (ref / e["output"]).read_bytes(), rel
    assert not (dst / "d000" / "crash.txt").exists() and not (dst / "d001" / "hang.txt").exists()
    assert [p.name for p in dst.rglob(".*")] == []  # no temporary file left


def test_a_crash_while_an_output_is_replaced_leaves_no_temporary_even_under_a_long_name(tmp_path: Path) -> None:
    """An output that replaces a file is written under a temporary name,
    which the worker removes when the conversion dies; libdxconv cuts that
    name to fit 255 bytes, and so must the worker."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    header = next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes()[:118]
    long = "\u00e9" * 120  # 240 bytes: its temporary name is cut, perhaps within a character
    for stem in ["short", long]:
        (src / f"{stem}.dx").write_bytes(header + b"Text with DXCONV-TEST-CRASH in it.\r\n")
        (dst / f"{stem}.txt").write_text("the output of an earlier run\n")
    code, _, err = batch(src, dst, "--workers", "1", "--retries", "0", "--test-fault")
    assert code == 1
    assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 2 documents converted, 2 failed"), err
    assert sorted(p.name for p in dst.iterdir()) == sorted(["manifest.jsonl", "short.txt", long + ".txt"])
    assert {p.read_text() for p in dst.glob("*.txt")} == {"the output of an earlier run\n"}


def test_a_crash_or_hang_is_charged_to_its_own_document_when_the_next_task_waits(
    tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path
) -> None:
    """A local worker's two threads share one conversion process, the next
    task's request waiting in its input while a document of the task before
    is converted.  A document that crashes or hangs the process is tried
    again and recorded as failed; the documents of the task that waited,
    never begun, go to the next process as they were, none charged a try."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", "12", "--per-dir", "12", str(src)], check=True)
    header = next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes()[:118]  # a DX 3.1 header
    faults = {"d000/doc000002a.dx": "CRASH", "d000/doc000005a.dx": "HANG", "d000/doc000008a.dx": "CRASH"}
    for rel, fault in faults.items():
        (src / rel).write_bytes(header + f"Text with DXCONV-TEST-{fault} in it.\r\n".encode())
    reference(dxconv_bin, src, ref)  # the switch is off there: all convert

    # One worker, one document a task: every task has the next one waiting.
    code, _, err = batch(src, dst, "--workers", "1", "--files-per-task", "1", "--timeout", "1", "--retries", "1",
                         "--test-fault")
    assert code == 1, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}12 of 15 documents converted, 3 failed, 0 up to date")
    entries = {e["path"]: e for e in manifest(dst)}
    assert len(entries) == 15
    why = {"CRASH": "the conversion crashed (SIGSEGV)", "HANG": "timed out after 1 s"}
    assert {rel: entries[rel]["message"] for rel in faults} == {
        rel: f"{src}/{rel}: {why[fault]} (2 attempts)" for rel, fault in faults.items()}
    good = {rel: e for rel, e in entries.items() if rel not in faults}
    assert all(e["result"] == "ok" for e in good.values()), good
    for rel, e in good.items():
        assert (dst / e["output"]).read_bytes() == (ref / e["output"]).read_bytes(), rel


def test_a_long_temporary_directory_is_no_obstacle(tmp_path: Path, dxconv_bin: Path) -> None:
    """The fork server's socket cannot lie in a TMPDIR this long (a socket's
    path has at most 107 bytes): it goes to a directory of its own under
    /tmp, and no trace is left in either."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    src.mkdir()
    for doc in EXAMPLES[:3]:
        (src / doc.name).write_bytes(doc.read_bytes())
    reference(dxconv_bin, src, ref)
    scratch = tmp_path / ("t" * 100)
    scratch.mkdir()
    before = set(Path("/tmp").glob("pymp-*"))
    code, _, err = batch(src, dst, "--workers", "1", TMPDIR=str(scratch))
    assert code == 0, err
    got = outputs(dst)
    assert got == tree_files(ref)
    assert list(scratch.iterdir()) == []
    assert set(Path("/tmp").glob("pymp-*")) <= before


def test_names_that_are_not_utf8_go_through_a_first_run_and_a_rerun(tmp_path: Path, dxconv_bin: Path) -> None:
    """A first run reads the tree in another process (while Dask is
    imported) and hands the names over as bytes: a name that is not UTF-8
    must come through as the file system has it, as dxconv -r writes it."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    odd = os.fsdecode(b"caf\xe9 \xff")
    (src / odd).mkdir(parents=True)
    (src / "plain").mkdir()
    docs = [f"{odd}/{odd}.dx", f"{odd}/a.dx", "plain/b.dx", f"{odd}.dx"]
    for i, name in enumerate(docs):
        (src / name).write_bytes(EXAMPLES[i % len(EXAMPLES)].read_bytes())
    reference(dxconv_bin, src, ref)
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert outputs(dst) == tree_files(ref)
    assert sorted(e["path"] for e in manifest(dst)) == sorted(docs)
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 0 documents converted, 0 failed, 4 up to date")


def test_a_manifest_cut_short_or_with_a_document_twice_comes_out_whole(tmp_path: Path, dxconv_bin: Path) -> None:
    """A run killed as it wrote leaves half a line at the end of the
    manifest; the next run's first line must not be glued to it and lost,
    and a run that converts nothing must still leave one line per document
    (and no more than that: the manifest is left alone when it has that)."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    src.mkdir()
    for doc in EXAMPLES:
        (src / doc.name).write_bytes(doc.read_bytes())
    reference(dxconv_bin, src, ref)
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    lines = (dst / "manifest.jsonl").read_text().splitlines()
    kept, cut = lines[0], lines[-1]
    (dst / "manifest.jsonl").write_text(kept + "\n" + cut[: len(cut) // 2])
    for line in lines[1:]:
        (dst / json.loads(line)["output"]).unlink()
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}{len(lines) - 1} of {len(lines) - 1} documents converted")
    entries = manifest(dst)
    assert sorted(e["path"] for e in entries) == sorted(doc.name for doc in EXAMPLES)  # one line each
    assert all(e["result"] == "ok" for e in entries)
    assert outputs(dst) == tree_files(ref)

    # A run with nothing to convert still leaves one line per document, and
    # leaves a manifest alone that has that already.
    log = dst / "manifest.jsonl"
    first = log.read_text().splitlines()[0]
    with open(log, "a") as f:
        # Brackets nested deeper than the JSON decoder follows are damage
        # like any other.
        f.write(first + "\n" + "[" * 100000 + "\n" + first[:10])
    for expect_rewritten in (True, False):
        before = log.read_bytes()
        code, _, err = batch(src, dst, "--workers", "1")
        assert code == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 0 documents converted, 0 failed, {len(EXAMPLES)} up to date")
        assert sorted(e["path"] for e in manifest(dst)) == sorted(doc.name for doc in EXAMPLES)
        assert (log.read_bytes() != before) == expect_rewritten


def test_an_input_put_back_with_an_older_time_is_converted_again(tmp_path: Path, dxconv_bin: Path) -> None:
    """Restored from a backup, or copied in by rsync -a, cp -p or tar, a
    file keeps its own time, older than the output of the file it replaces:
    a rerun must not take that output for its own.  A file of another size,
    or of the same size and another time, is converted again."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    src.mkdir()
    memo, report, table = (doc.read_bytes() for doc in EXAMPLES)
    for name, data in [("a.dx", memo), ("b.dx", report), ("c.dx", table)]:
        (src / name).write_bytes(data)
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    times = {p.name: p.stat().st_mtime_ns for p in src.iterdir()}
    older = min(times.values()) - 3600 * 10**9

    # a.dx: the same size, one word changed, an hour older; b.dx: another
    # document of another size, with b.dx's own time; c.dx as it was.
    assert b"All regional" in memo
    (src / "a.dx").write_bytes(memo.replace(b"All regional", b"Our regional"))
    os.utime(src / "a.dx", ns=(older, older))
    (src / "b.dx").write_bytes(table)
    os.utime(src / "b.dx", ns=(times["b.dx"], times["b.dx"]))
    reference(dxconv_bin, src, ref)
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}2 of 2 documents converted, 0 failed, 1 up to date"), err
    assert outputs(dst) == tree_files(ref)
    assert b"Our regional" in (dst / "a.txt").read_bytes()

    # An entry of an older run has no time: it is held to the size alone.
    log = dst / "manifest.jsonl"
    entries = manifest(dst)
    assert {e["path"]: e["input_mtime_ns"] for e in entries} == {p.name: p.stat().st_mtime_ns for p in src.iterdir()}
    log.write_text("".join(json.dumps({k: v for k, v in e.items() if k != "input_mtime_ns"}) + "\n" for e in entries))
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 0 documents converted, 0 failed, 3 up to date"), err


def test_a_rerun_with_options_that_change_the_outputs_converts_again(tmp_path: Path, dxconv_bin: Path) -> None:
    """--layout gives other text under the same names, --charset other
    characters: a rerun with either (or without what the run before had)
    converts every document again, as dxconv would make it now.  Options
    that leave the bytes as they are do not."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for doc in EXAMPLES:
        (src / doc.name).write_bytes(doc.read_bytes())
    n = len(EXAMPLES)
    for args, dxconv_args, converted, conversion in [
        ((), (), n, "text"),
        (("--layout",), ("--layout",), n, "text --layout"),
        (("--layout", "--buffer-kb", "1"), ("--layout",), 0, "text --layout"),
        # Stops change a document whose state runs across a paragraph break
        # (none of the examples): made otherwise, for all the bytes show.
        (("--layout", "--stop-every", "1"), ("--layout", "--stop-every", "1"), n, "text --layout --stop-every 1"),
        (("--charset", "DEC-MCS"), ("--charset", "DEC-MCS"), n, "text --charset DEC-MCS"),
        (("--charset", "IBM437"), (), n, "text"),  # the default, named
        ((), (), 0, "text"),
    ]:
        code, _, err = batch(src, dst, "--workers", "1", *args)
        assert code == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}{converted} of {converted} documents converted, 0 failed,"
                                       f" {n - converted} up to date"), (args, err)
        ref = tmp_path / ("ref" + "".join(dxconv_args))
        reference(dxconv_bin, src, ref, *dxconv_args)
        assert outputs(dst) == tree_files(ref), args
        assert {e["conversion"] for e in manifest(dst)} == {conversion}

    # An entry of an older run says nothing of what its output was made as:
    # it is held to what it has.
    log = dst / "manifest.jsonl"
    log.write_text("".join(json.dumps({k: v for k, v in e.items() if k != "conversion"}) + "\n"
                           for e in manifest(dst)))
    code, _, err = batch(src, dst, "--workers", "1", "--layout")
    assert code == 0, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}0 of 0 documents converted, 0 failed, {n} up to date"), err

    # Markdown by either of its names is made one way.
    markdown = tmp_path / "markdown"
    for to, converted in [("markdown", n), ("md", 0)]:
        code, _, err = batch(src, markdown, "--workers", "1", "--to", to)
        assert code == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}{converted} of {converted} documents converted"), (to, err)
        assert {e["conversion"] for e in manifest(markdown)} == {"md"}


RUN_ARGUMENTS_PROBE = r"""
import json, sys
from pathlib import Path
import dxfilter, dxfilter.batch
src, dst = sys.argv[1], sys.argv[2]
for kwargs in json.loads(sys.argv[3]):
    try:
        dxfilter.batch.run(src, dst, **kwargs)
        print("ran")
    except dxfilter.DxError as e:
        print(f"DxError {e.kind}: {e}")
    except TypeError as e:
        print(f"TypeError: {e}")
    sys.stdout.flush()
"""


def test_run_refuses_bad_arguments_before_it_makes_anything(tmp_path: Path, dxconv_bin: Path) -> None:
    """As the command refuses them: a bad option would otherwise fail every
    document of the tree after its retries, leaving a manifest of failures,
    and a negative files_per_task would never end.  A filter given as a
    path object, as the converter takes it, converts."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "memo.dx").write_bytes(EXAMPLES[0].read_bytes())
    filter_lib = BUILD / "lib" / "libdxfilter.so"
    cases = [
        ({"to": "bogus"}, "DxError argument: unknown format 'bogus'"),
        ({"to": "html", "options": {"layout": True}}, "DxError argument: the layout option goes with the text format"),
        ({"to": "text", "options": {"layuot": True}},
         "TypeError: unknown option 'layuot' (the options are stop_every, buffer_kb, layout, charset, filter)"),
        ({"to": "text", "options": {"skip_not_dx": False}},
         "TypeError: unknown option 'skip_not_dx' (the options are stop_every, buffer_kb, layout, charset, filter)"),
        ({"to": "text", "options": {"charset": "NOPE"}}, "DxError charset: unknown character set NOPE (see iconv -l)"),
        ({"to": "text", "options": {"buffer_kb": -1}},
         "DxError argument: invalid value -1 for buffer_kb (expected 0 to 4294967295)"),
        ({"to": "text", "options": {"filter": str(tmp_path / "absent.so")}},
         f"DxError filter: cannot load the filter {tmp_path / 'absent.so'}: cannot open shared object file:"
         " No such file or directory"),
        ({"to": "text", "files_per_task": -5}, "DxError argument: invalid value -5 for files_per_task (expected 0 or more)"),
        ({"to": "text", "workers": -1}, "DxError argument: invalid value -1 for workers (expected 0 or more)"),
        ({"to": "text", "workers": 1.5}, "TypeError: workers must be an int, not float"),
        ({"to": "text", "retries": -1}, "DxError argument: invalid value -1 for retries (expected 0 or more)"),
        ({"to": "text", "timeout": -1},
         "DxError argument: invalid value -1 for timeout (expected 0 or more seconds; 0: none)"),
        ({"to": "text", "timeout": "60"}, "TypeError: timeout must be a number of seconds, not str"),
        # An unset shell variable: not a local cluster instead.
        ({"to": "text", "scheduler": ""}, "DxError argument: the scheduler's address is empty"),
    ]
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, "-c", RUN_ARGUMENTS_PROBE, str(src), str(dst),
                           json.dumps([kwargs for kwargs, _ in cases])],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [said for _, said in cases]
    assert not dst.exists()

    # The filter as a path object, and timeout in a fraction of a second.
    probe = RUN_ARGUMENTS_PROBE.replace("json.loads(sys.argv[3])",
                                        "[{'to': 'text', 'workers': 1, 'timeout': 0.5, 'options': {'filter': Path(sys.argv[3])}}]")
    done = subprocess.run([sys.executable, "-c", probe, str(src), str(dst), str(filter_lib)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "ran\n"), done.stderr
    assert [e["result"] for e in manifest(dst)] == ["ok"]
    assert (dst / "memo.txt").read_bytes() == subprocess.run([str(dxconv_bin), str(src / "memo.dx")],
                                                              capture_output=True, check=True).stdout


JCAMP = b"##TITLE=a spectrum\r\n##JCAMP-DX=4.24\r\n##XYDATA=(X++(Y..Y))\r\n" + b"450 1 2 3 4 5 6 7 8 9\r\n" * 20


def test_what_dxconv_fails_or_skips_in_a_tree_the_batch_does_in_its_words(tmp_path: Path, dxconv_bin: Path) -> None:
    """A directory that cannot be read (its documents are in no manifest);
    two documents with one output (a.dx and a.DX: both written, one would be
    lost); a file too short to hold a document; files that are not DX (a
    JCAMP-DX spectrum, noise, and a spectrum shorter than a DX header),
    converted only with --force: as dxconv -r
    has them, said in its words, on the first run (whose tree is read
    aside) and on a rerun."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    memo, report, table = EXAMPLES
    # The two with one output have a newline in their names: each message
    # is still one line, its names quoted.
    files = [("a/memo.dx", memo.read_bytes()), ("z/o\nne.DX", report.read_bytes()), ("z/o\nne.dx", table.read_bytes()),
             ("z/x.dx", table.read_bytes()), ("n/spectrum.dx", JCAMP), ("n/noise.dx", bytes(range(256)) * 4),
             ("n/short.dx", b"garbage"), ("n/brief.dx", b"##TITLE=x\n##JCAMP-DX=4.24\n")]
    for name, data in files:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    (src / "m").mkdir()
    too_deep(src / "m")
    done = subprocess.run([str(dxconv_bin), "-r", "-o", str(ref), str(src)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    *said, last = [line.replace("dxconv: ", SUMMARY_PREFIX, 1).replace(str(ref), str(dst))
                   for line in done.stderr.splitlines()]
    assert len(said) == 3 and "cannot read the directory: File name too long" in said[0], said
    assert last == f"{SUMMARY_PREFIX}3 of 6 documents converted, 3 failed, 3 skipped as not DX (--force converts them)"
    results = [("a/memo.dx", "ok"), ("n/brief.dx", "skipped"), ("n/noise.dx", "skipped"), ("n/short.dx", "failed"), ("n/spectrum.dx", "skipped"),
               ("z/o\nne.DX", "ok"), ("z/o\nne.dx", "failed"), ("z/x.dx", "ok")]
    for expect in ["3 of 6 documents converted, 3 failed, 0 up to date, 3 skipped",
                   "0 of 3 documents converted, 3 failed, 3 up to date, 3 skipped"]:
        code, _, err = batch(src, dst, "--workers", "1")
        assert code == 1, err
        assert err.splitlines()[:-1] == said
        assert summary(err).startswith(SUMMARY_PREFIX + expect + " as not DX (--force converts them) ("), err
        assert outputs(dst) == tree_files(ref)
        # n/ has nothing converted: no directory for it, as dxconv makes none.
        assert directories(dst) == directories(ref) == ["a", "z"]
        entries = manifest(dst)
        assert sorted((e["path"], e["result"]) for e in entries) == results
        assert sorted(SUMMARY_PREFIX + e["message"].replace("\n", "\\n") for e in entries
                      if e["result"] == "failed") == sorted(said[1:])
        assert [e["message"] for e in entries if e["path"] == "n/spectrum.dx"] == [
            f"{src}/n/spectrum.dx: not a DX document (JCAMP-DX spectrum)"]

    # Forced, what is not DX is converted as dxconv -r --force converts it.
    forced, forced_ref = tmp_path / "forced", tmp_path / "forced-ref"
    subprocess.run([str(dxconv_bin), "-r", "--force", "-o", str(forced_ref), str(src)], capture_output=True,
                   timeout=60)
    code, _, err = batch(src, forced, "--workers", "1", "--force")
    assert code == 1, err
    assert summary(err).startswith(f"{SUMMARY_PREFIX}5 of 9 documents converted, 4 failed, 0 up to date ("), err
    assert outputs(forced) == tree_files(forced_ref)
    assert "n/spectrum.txt" in outputs(forced)


@pytest.mark.parametrize("in_place", [True, False], ids=["in place", "into DST"])
def test_a_link_at_an_outputs_name_is_refused_as_dxconv_refuses_it(
        tmp_path: Path, dxconv_bin: Path, in_place: bool) -> None:
    """A link at an output's name in a tree converted in place came with the
    documents: never followed (to another document, to a file of the
    user's), as dxconv follows none beside an input.  One in DST, which is
    the user's, is written through as dxconv writes through it, but not when
    it would put one document's conversion over another document.  Refused
    up front, in dxconv -r's words, the files they point at left whole."""
    memo, report, table = EXAMPLES
    src, victim = tmp_path / "src", tmp_path / "victim"
    victim.write_text("precious\n")

    def tree(root: Path) -> Path:
        """SRC afresh, and where its outputs go, with the links in place."""
        shutil.rmtree(src, ignore_errors=True)
        src.mkdir()
        for name, doc in [("a.dx", memo), ("b.dx", report), ("c.dx", table)]:
            (src / name).write_bytes(doc.read_bytes())
        dst = src if in_place else root
        dst.mkdir(exist_ok=True)
        (dst / "a.txt").symlink_to(os.path.relpath(src / "b.dx", dst))
        if in_place:
            (dst / "c.txt").symlink_to(victim)
        return dst

    ref = tree(tmp_path / "ref")
    documents = tree_files(src)
    args = [] if in_place else ["-o", str(ref)]
    done = subprocess.run([str(dxconv_bin), "-r", "-j", "1", *args, str(src)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1, done.stderr
    *said, last = done.stderr.splitlines()
    link = "is a symbolic link, which an output beside its input never follows"
    expected = ([f"dxconv: {src}/a.dx: the output {src}/a.txt {link}", f"dxconv: {src}/c.dx: the output {src}/c.txt {link}"]
                if in_place else [f"dxconv: {src}/a.dx: the output {ref}/a.txt would overwrite the input {src}/b.dx"])
    assert said == expected
    converted = {n: b for n, b in tree_files(ref).items() if n.endswith(".txt") and not (ref / n).is_symlink()}
    assert victim.read_text() == "precious\n"

    dst = tree(tmp_path / "dst")
    code, _, err = batch(src, dst, "--workers", "1")
    assert code == 1, err
    assert err.splitlines()[:-1] == [line.replace("dxconv: ", SUMMARY_PREFIX, 1).replace(str(ref), str(dst))
                                     for line in said]
    refused = len(said)
    assert summary(err).startswith(f"{SUMMARY_PREFIX}{3 - refused} of 3 documents converted, {refused} failed,"), err
    assert {n: b for n, b in tree_files(src).items() if n.endswith(".dx")} == \
        {n: b for n, b in documents.items() if n.endswith(".dx")}
    assert {n: b for n, b in tree_files(dst).items() if n.endswith(".txt") and not (dst / n).is_symlink()} == converted
    assert victim.read_text() == "precious\n"
    assert (dst / "a.txt").is_symlink()
    assert sorted((e["path"], e["result"]) for e in manifest(dst)) == sorted(
        [("a.dx", "failed"), ("b.dx", "ok"), ("c.dx", "failed" if in_place else "ok")])


def test_a_document_past_2_gib_is_converted_as_far_as_the_filter_reads_and_is_a_failure(tmp_path: Path) -> None:
    """As dxconv has it: the filter reads no further, the output is kept,
    and the entry says so, where "ok" would hide the rest of the document.
    The file is sparse past its first lines; the stand-in filter reads only
    its first byte."""
    import io

    from dxfilter._child import serve

    text = b"D" + b"\0" * 117 + b"Some text.|J\r\n" + b"Another line of the document.|J\r\n" * 4000
    request = {"to": "trace", "options": {"filter": str(BUILD / "lib" / "fake_filter.so"), "skip_not_dx": True},
               "src": f"{tmp_path}/", "dst": f"{tmp_path}/", "ext": ".trace", "names": "big.dx"}
    for size, result, message in [
        (0x7FFFFFFF, "ok", None),
        (0x80000000, "failed", f"{tmp_path}/big.dx: only the first 2147483647 bytes (2 GiB) of 2147483648 were"
                               " converted: the filter reads no further"),
    ]:
        with open(tmp_path / "big.dx", "wb") as f:
            f.write(text)
            f.truncate(size)
        out = io.StringIO()
        serve(request, {}, out)
        head, _, line = out.getvalue().partition("\t")
        entry = json.loads(line)
        assert (head, entry["result"], entry["message"], entry["bytes_in"]) == (f"0 {result}", result, message, size)
        assert (tmp_path / "big.trace").read_text() == "SoSection(0, 0, 0)\nSoBreak(2, 0)\n"  # kept


def test_a_manifest_that_cannot_be_written_ends_the_run_in_one_line(tmp_path: Path, dxconv_bin: Path) -> None:
    """Without its manifest the run cannot say what it did: it ends, in a
    line that names the file, and a rerun converts everything again."""
    src, ref = tmp_path / "src", tmp_path / "ref"
    src.mkdir()
    for doc in EXAMPLES:
        (src / doc.name).write_bytes(doc.read_bytes())
    reference(dxconv_bin, src, ref)
    (tmp_path / "a-file").write_text("")
    for dst, limit, why in [(tmp_path / "a-file", 0, "Not a directory"),
                            (tmp_path / "limited", 100, "cannot write: File too large")]:
        code, _, err = batch(src, dst, "--workers", "2", file_limit=limit)
        assert (code, err) == (1, f"{SUMMARY_PREFIX}{dst}/manifest.jsonl: {why}\n"), dst
    dst = tmp_path / "limited"
    assert len((dst / "manifest.jsonl").read_bytes()) == 100  # cut short, as a full disk cuts it
    code, _, err = batch(src, dst, "--workers", "2")
    assert code == 0, err
    assert outputs(dst) == tree_files(ref)
    assert sorted((e["path"], e["result"]) for e in manifest(dst)) == [(doc.name, "ok") for doc in EXAMPLES]


def test_workers_that_cannot_start_fail_the_run_and_leave_no_trace(tmp_path: Path) -> None:
    """The workers start while the tasks are sent: one that fails to start
    (here a preload Dask cannot import) must fail the run rather than leave
    its tasks waiting for ever, say why on the last line, and with nothing
    converted DST is not made."""
    src, dst = tmp_path / "src", tmp_path / "out" / "dst"
    src.mkdir()
    for doc in EXAMPLES[:2]:
        (src / doc.name).write_bytes(doc.read_bytes())
    code, _, err = batch(src, dst, "--workers", "2", timeout=120,
                         DASK_DISTRIBUTED__WORKER__PRELOAD='["dxfilter_test_no_such_module"]')
    assert code == 1, err
    assert err.splitlines()[-1] == (f"{SUMMARY_PREFIX}the local cluster's workers could not start: "
                                    "ModuleNotFoundError: No module named 'dxfilter_test_no_such_module'")
    assert not dst.exists()


def group_members(group: int) -> list[psutil.Process]:
    found = []
    for p in psutil.process_iter():
        try:
            if os.getpgid(p.pid) == group and p.status() != psutil.STATUS_ZOMBIE:
                found.append(p)
        except (ProcessLookupError, psutil.NoSuchProcess):
            pass
    return found


def group_left(proc: subprocess.Popen) -> list[psutil.Process]:
    """What is left of the batch's process group, once its members have had
    10 s to end."""
    deadline = time.monotonic() + 10
    while group_members(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return group_members(proc.pid)


def wait_for_entries(proc: subprocess.Popen, log: Path, count: int, seconds: float = 60,
                     poll: float = 0.05) -> None:
    """Waits until the manifest `log` has `count` lines, the batch has ended,
    or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while (proc.poll() is None and (not log.exists() or log.read_text().count("\n") < count)
           and time.monotonic() < deadline):
        time.sleep(poll)


# (case, the signal, sent to the whole process group as a terminal sends it)
STOPS = [
    ("Ctrl-C", signal.SIGINT, True),
    ("SIGINT to the batch alone", signal.SIGINT, False),
    ("SIGTERM to the group", signal.SIGTERM, True),
    ("SIGTERM to the batch alone", signal.SIGTERM, False),
    ("a closed terminal", signal.SIGHUP, True),
]


def test_a_stop_signal_ends_the_batch_in_one_line_and_a_rerun_converts_the_rest(
    tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path
) -> None:
    """Whoever sends it, and to the batch alone or to its whole process
    group, a stop signal closes the cluster: one line, death by that signal,
    no process and no directory of the cluster's left, the manifest whole;
    and a rerun converts what was left."""
    src, ref = tmp_path / "src", tmp_path / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", "12", "--per-dir", "6", str(src)], check=True)
    reference(dxconv_bin, src, ref)
    header = next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes()[:118]  # a DX 3.1 header
    hang = src / "d001" / "hang.dx"  # holds one worker until the signal comes
    for k, (case, sig, group) in enumerate(STOPS):
        # A short name: the fork server's socket goes there, and a socket's
        # path has at most 107 bytes.
        dst, scratch = tmp_path / f"dst{k}", tmp_path / f"t{k}"
        scratch.mkdir()
        hang.write_bytes(header + b"Text with DXCONV-TEST-HANG in it.\r\n")
        proc = batch(src, dst, "--workers", "2", "--files-per-task", "2", "--test-fault", wait=False, session=True,
                     TMPDIR=str(scratch))
        with killed_on_failure(proc):
            log = dst / "manifest.jsonl"
            wait_for_entries(proc, log, 6)
            assert proc.poll() is None, (case, proc.communicate())
            if group:
                os.killpg(proc.pid, sig)
            else:
                proc.send_signal(sig)
            out, err = proc.communicate(timeout=60)
        assert proc.returncode == -sig, (case, err)
        assert (out, err) == ("", "dxfilter.batch: interrupted\n"), case
        assert group_left(proc) == [], case
        assert list(scratch.iterdir()) == [], case  # the workers' directories, the fork server's socket
        entries = manifest(dst)  # every line whole
        assert 6 <= len(entries) < 13 and all(e["result"] == "ok" for e in entries), case

        # The rerun, the hanging document now an ordinary one, converts the rest.
        hang.write_bytes(next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes())
        subprocess.run([str(dxconv_bin), "-o", str(ref / "d001" / "hang.txt"), str(hang)], check=True,
                       capture_output=True)
        code, _, err = batch(src, dst, "--workers", "2")
        assert code == 0, err
        left = 13 - len(entries)
        assert summary(err).startswith(
            f"{SUMMARY_PREFIX}{left} of {left} documents converted, 0 failed, {len(entries)} up to date"), case
        got = outputs(dst)
        assert got == tree_files(ref), case


@pytest.mark.parametrize("group", [False, True], ids=["to the batch alone", "to the group"])
def test_a_stop_signal_while_workers_are_still_starting_ends_the_batch_in_one_line(
    tmp_path: Path, dxgen_tree_bin: Path, group: bool
) -> None:
    """The signal comes as the tasks go out, while most of eight workers are
    still starting (sent to the group, it also kills the server that forks
    them, and those forked already): the batch still closes the cluster,
    every worker it was starting among them, and dies of the signal with its
    one line."""
    src, scratch, dst = tmp_path / "src", tmp_path / "t", tmp_path / "dst"
    subprocess.run([str(dxgen_tree_bin), "--count", "12", "--per-dir", "6", str(src)], check=True)
    header = next(p for p in EXAMPLES if p.name == "memo.dx").read_bytes()[:118]
    (src / "d000" / "hang.dx").write_bytes(header + b"Text with DXCONV-TEST-HANG in it.\r\n")  # it cannot end first
    scratch.mkdir()
    proc = batch(src, dst, "--workers", "8", "--files-per-task", "1", "--test-fault", wait=False, session=True,
                 TMPDIR=str(scratch))
    with killed_on_failure(proc):
        deadline = time.monotonic() + 60
        # The manifest is opened just before the run waits for its results.
        while proc.poll() is None and not (dst / "manifest.jsonl").exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(0.01)
        assert proc.poll() is None, proc.communicate()
        # Each stop signal goes to the main thread, which handles it at once:
        # one that reached another thread waited until the main thread's
        # next look (up to 10 s).
        stops = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        blocked = {}
        for status in Path(f"/proc/{proc.pid}/task").glob("*/status"):
            with contextlib.suppress(FileNotFoundError):
                fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines() if ":\t" in line)
                blocked[int(status.parent.name)] = int(fields["SigBlk"], 16) & stops
        assert len(blocked) > 1 and blocked.pop(proc.pid) == 0
        assert set(blocked.values()) == {stops}
        if group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (-signal.SIGTERM, "", "dxfilter.batch: interrupted\n")
    assert group_left(proc) == []
    assert list(scratch.iterdir()) == []
    assert all(e["result"] == "ok" for e in manifest(dst))


def test_a_worker_process_that_ended_before_its_id_was_known_is_marked_stopped() -> None:
    """Killed as it is forked (a stop signal sent to the whole group), a
    worker process can end before Dask notes its process id.  Dask's line
    for the death failed on the missing number, in the callback that marks
    the process stopped: its nanny waited for ever for the worker's first
    message, and the batch's close of the cluster with it (one run in
    twenty or so of the test above, on two busy cores).  Marked stopped, the
    nanny's start ends, and its own callback hears of the death."""
    import asyncio

    from distributed.core import Status
    from distributed.nanny import WorkerProcess

    from dxfilter.batch import _deaths_said_without_an_id

    class Ended:  # the process as Dask holds it, with no id noted
        exitcode, pid = 255, None

        def close(self) -> None:
            pass

    heard: list[int] = []
    worker = WorkerProcess({}, 50, heard.append, object, {}, {}, {})
    worker.status, worker.process, worker.worker_dir = Status.starting, Ended(), None
    worker.stopped = asyncio.Event()
    with _deaths_said_without_an_id():
        worker.mark_stopped()
    assert worker.status == Status.stopped and worker.stopped.is_set()
    assert heard == [255]


# A worker of the local cluster, made and closed with no cluster about it.
QUIET_WORKER_PROBE = r"""
import asyncio, sys
from dxfilter._local import ConvertingWorker

async def main():
    worker = ConvertingWorker("tcp://127.0.0.1:1", local_directory=sys.argv[1])
    await worker.close()

asyncio.run(main())
"""


def test_a_local_worker_says_nothing_below_critical(tmp_path: Path) -> None:
    """The batch's cluster says critical lines only; its workers, in their
    own processes, said Dask's others on standard error beside the batch's
    own.  A worker started after others were killed (a stop signal sent to
    the whole group as they start) said that it purged their directories,
    after the "interrupted" line the test above expects alone (3 runs in 300
    on two busy cores).  Made and closed, a worker says nothing."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, "-c", QUIET_WORKER_PROBE, str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


# A run (the real one put aside) in which the stop signal is handled inside
# a weak reference's callback, where Python drops what the handler raises.
DROPPED_STOP_PROBE = r"""
import logging, os, signal, sys, time, weakref
import dxfilter.batch as batch

def run(*args, **kwargs):
    class Held:
        pass
    other = Held()
    def failed(_):
        raise ValueError("dropped and said")
    other_ref = weakref.ref(other, failed)
    del other
    held = Held()
    def dropped(_):
        os.kill(os.getpid(), signal.SIGTERM)
        for _ in range(10000):  # the handler runs in here
            pass
    ref = weakref.ref(held, dropped)
    del held
    time.sleep(5)
    print("not stopped", flush=True)

batch.run = run
print(batch.main(sys.argv[1:]), batch._stopped_by)
logging.getLogger("program").warning("the program logs again")
"""


def test_a_stop_signal_handled_where_python_drops_exceptions_still_stops_the_batch(tmp_path: Path) -> None:
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, "-c", DROPPED_STOP_PROBE, str(EXAMPLES[0].parent), str(tmp_path / "dst")],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout == f"1 {int(signal.SIGTERM)}\n"
    # Any other exception dropped there is still said, as Python says it.
    lines = done.stderr.splitlines()
    assert lines[0].startswith("Exception ignored in: <function run.<locals>.failed")
    assert lines[-3:] == ["ValueError: dropped and said", "dxfilter.batch: interrupted", "the program logs again"]


# The fork server started with a closed terminal's SIGHUP coming just as the
# resource tracker is (which must not die of one).
TRACKER_STOP_PROBE = r"""
import os, signal
from multiprocessing import resource_tracker
import dxfilter.batch as batch

start = resource_tracker.ensure_running
def ensure_running():
    os.kill(os.getpid(), signal.SIGHUP)
    start()
resource_tracker.ensure_running = ensure_running
signal.signal(signal.SIGHUP, batch._on_stop_signal)
try:
    batch._fork_forkserver()
    for _ in range(10000):
        pass
    print("not stopped")
except batch._Stopped as e:
    print("stopped by", e.signum)
"""


def test_a_stop_signal_as_the_fork_server_starts_is_not_lost() -> None:
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, "-c", TRACKER_STOP_PROBE], env=env, capture_output=True, text=True,
                          timeout=60)
    assert (done.stdout, done.stderr) == (f"stopped by {int(signal.SIGHUP)}\n", "")


# fork_to, with a stop signal sent to the group just as it forks: it comes
# while Python sets the child up (its fork handlers), with a program's
# handler installed in the parent.
FORK_STOP_PROBE = r"""
import os, signal, sys
from dxfilter._fork import fork_to

def handler(signum, frame):
    os.write(1, f"handler in {'child' if os.getpid() != parent else 'parent'}\n".encode())
    raise KeyboardInterrupt

parent = os.getpid()
signal.signal(signal.SIGTERM, handler)
os.register_at_fork(after_in_child=lambda: os.kill(os.getpid(), signal.SIGTERM))
for signals in (None, {signal.SIGTERM: signal.SIG_IGN}):
    pid = fork_to(lambda: os.write(1, b"body\n") and 7, signals=signals)
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


def test_a_fork_takes_a_stop_signal_sent_as_it_starts_as_it_is_set_to() -> None:
    """Never in the handler of the program it was forked from: by default
    it dies of the signal, before its work; told to ignore it, it works."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    done = subprocess.run([sys.executable, "-c", FORK_STOP_PROBE], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert (done.stdout.splitlines(), done.stderr) == ([str(-signal.SIGTERM), "body", "7"], "")


def start_scheduler(tmp_path: Path) -> tuple[str, subprocess.Popen]:
    """A scheduler of its own on loopback, as on another machine: its
    address and its process, which the caller kills."""
    info = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
         "--dashboard-address", "127.0.0.1:0", "--no-dashboard", "--scheduler-file", str(info)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written whole, but give it its moment
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
    except BaseException:
        kill_tree(scheduler)
        raise
    return address, scheduler


def start_workers(address: str, tmp_path: Path, cwd: Optional[Path] = None, importable: bool = True,
                  count: int = 2) -> subprocess.Popen:
    """Workers of the cluster at `address`, one thread each, with this
    package importable (or not), which the caller kills."""
    env = dict(os.environ)
    if importable:
        env["PYTHONPATH"] = str(BUILD / "python")
    else:
        env.pop("PYTHONPATH", None)
    return subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", str(count), "--nthreads", "1",
         "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0", "--no-dashboard",
         # killed at the end: its directories in the test's, not in /tmp
         "--local-directory", str(tmp_path / "worker-space")],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)


def wait_for_workers(address: str, count: int = 1) -> None:
    """Until the cluster at `address` has `count` workers (and no more)."""
    probe = ("import sys, distributed; c = distributed.Client(sys.argv[1], timeout=10);"
             "sys.exit(len(c.nthreads()) != int(sys.argv[2]))")
    deadline = time.monotonic() + 60
    while subprocess.run([sys.executable, "-c", probe, address, str(count)], capture_output=True,
                         timeout=60).returncode != 0:
        assert time.monotonic() < deadline, f"{address} has not {count} workers"
        time.sleep(0.2)


def first_line(proc: subprocess.Popen, seconds: float = 60) -> str:
    """The batch's next line on standard error, or what says that none came."""
    assert proc.stderr is not None
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.append(proc.stderr.readline()), daemon=True)
    reader.start()
    reader.join(timeout=seconds)
    return lines[0] if lines else f"(nothing in {seconds} s)"


def test_a_joined_cluster_that_loses_its_workers_or_its_scheduler_says_so(
        tmp_path: Path, dxgen_tree_bin: Path) -> None:
    """Workers that all die (here: without this package, they cannot take
    the tasks) leave the tasks waiting for others, which Dask does without a
    word: said as at the start, and the run goes on when one joins.  A
    scheduler lost in the middle ends the run in one line: the tasks it took
    with it are in no manifest entry, for a rerun to convert, and once the
    batch has ended its workers write nothing more into DST."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    subprocess.run([str(dxgen_tree_bin), "--count", "40", "--per-dir", "10", str(src)], check=True)
    scheduler = bad = good = None
    try:
        address, scheduler = start_scheduler(tmp_path)
        bad = start_workers(address, tmp_path, importable=False, count=1)
        wait_for_workers(address)
        proc = batch(src, dst, "--scheduler", address, wait=False)
        with killed_on_failure(proc):
            said = first_line(proc)
            assert said == (f"{SUMMARY_PREFIX}{address}: no workers left in the cluster (their logs say why);"
                            " waiting for one to join\n")
            good = start_workers(address, tmp_path)
            _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}40 of 40 documents converted, 0 failed, 0 up to date")

        # The scheduler lost while a worker is held by a document that hangs
        # (until its time limit): the batch ends at once, in one line, and
        # the rest of that worker's task is not written after it has ended.
        held, lost = tmp_path / "held", tmp_path / "lost"
        held.mkdir()
        memo = EXAMPLES[0].read_bytes()
        (held / "a.dx").write_bytes(memo[:118] + b"Text with DXCONV-TEST-HANG in it.\r\n")
        for i in range(20):
            (held / f"b{i:02}.dx").write_bytes(memo)
        for p in (good, bad):
            kill_tree(p)
        good = start_workers(address, tmp_path, count=1)
        wait_for_workers(address)
        proc = batch(held, lost, "--scheduler", address, "--files-per-task", "21", "--timeout", "2", "--retries", "0",
                     "--test-fault", wait=False)
        with killed_on_failure(proc):
            wait_for_entries(proc, lost / "manifest.jsonl", 0)
            time.sleep(1)  # the task sent, its first document hanging
            assert proc.poll() is None, proc.communicate()
            kill_tree(scheduler)
            _, err = proc.communicate(timeout=30)
        assert proc.returncode == 1, err
        assert manifest(lost) == []
        assert err.splitlines()[-1] == (f"{SUMMARY_PREFIX}{address}: lost the cluster's scheduler: 21 of 21 documents"
                                        " were not converted (a rerun converts them)"), err
        # No line of the batch's for each task that Dask cancelled (Dask's own
        # log says what its client met, as its settings have it).
        assert [line for line in err.splitlines() if line.startswith(SUMMARY_PREFIX)] == err.splitlines()[-1:], err
        time.sleep(3)  # past the time limit of the document that hangs
        assert outputs(lost) == {}
    finally:
        for p in (good, bad, scheduler):
            if p is not None:
                kill_tree(p)


def test_joins_an_existing_cluster(tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path) -> None:
    """--scheduler: a scheduler and workers of their own on loopback, as
    on machines that share a filesystem; a batch that comes before the
    workers says that it waits for them, and goes on when they join."""
    src, dst, ref = tmp_path / "src", tmp_path / "dst", tmp_path / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", "40", "--per-dir", "10", str(src)], check=True)
    reference(dxconv_bin, src, ref)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    scheduler = None
    worker = None
    try:
        address, scheduler = start_scheduler(tmp_path)
        proc = batch(src, dst, "--scheduler", address, "--files-per-task", "7", wait=False)
        with killed_on_failure(proc):
            first = first_line(proc)
            assert first == f"{SUMMARY_PREFIX}{address}: no workers in the cluster yet; waiting for one to join\n"
            assert proc.poll() is None and not dst.exists()
            # Started elsewhere, as a worker on another machine is: its
            # working directory is not the batch's.
            elsewhere = tmp_path / "elsewhere"
            elsewhere.mkdir()
            worker = start_workers(address, tmp_path, cwd=elsewhere)
            _, err = proc.communicate(timeout=120)
        code = proc.returncode
        assert code == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}40 of 40 documents converted, 0 failed, 0 up to date")
        entries = manifest(dst)
        assert len(entries) == 40 and all(e["result"] == "ok" for e in entries)
        assert all((dst / e["output"]).read_bytes() == (ref / e["output"]).read_bytes() for e in entries)
        assert list(dst.glob(".dxfilter-batch-*")) == []  # the run's mark, gone with it

        # SRC and DST given relative to the batch's working directory reach
        # the workers as the batch means them, not as paths in theirs.
        code, _, err = batch(Path("src"), Path("relative"), "--scheduler", address, cwd=tmp_path)
        assert code == 0, err
        assert summary(err).startswith(f"{SUMMARY_PREFIX}40 of 40 documents converted, 0 failed")
        assert outputs(tmp_path / "relative") == tree_files(ref)
        assert list(elsewhere.rglob("*.txt")) == []
        # So does a filter given relative to it, from a program.
        (tmp_path / "myfilter.so").write_bytes((BUILD / "lib" / "libdxfilter.so").read_bytes())
        program = ("import sys, dxfilter.batch\n"
                   "r = dxfilter.batch.run('src', 'filtered', 'text', scheduler=sys.argv[1],"
                   " options={'filter': 'myfilter.so'})\n"
                   "print(r.converted, r.failed)\n")
        done = subprocess.run([sys.executable, "-c", program, address], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "40 0\n"), done.stderr
        assert outputs(tmp_path / "filtered") == tree_files(ref)
        assert {e["conversion"] for e in manifest(tmp_path / "filtered")} == {f"text --filter {tmp_path}/myfilter.so"}

        # Stopped in the middle, the batch says so in its one line: what the
        # cluster was sending it is let go without a word from Dask.
        more, stopped = tmp_path / "more", tmp_path / "stopped"
        subprocess.run([str(dxgen_tree_bin), "--count", "3000", "--per-dir", "500", str(more)], check=True)
        proc = batch(more, stopped, "--scheduler", address, "--files-per-task", "5", wait=False)
        with killed_on_failure(proc):
            wait_for_entries(proc, stopped / "manifest.jsonl", 50, poll=0.005)
            assert proc.poll() is None, proc.communicate()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        assert (proc.returncode, out, err) == (-signal.SIGINT, "", "dxfilter.batch: interrupted\n")
        assert all(e["result"] == "ok" for e in manifest(stopped))
        assert list(stopped.glob(".dxfilter-batch-*")) == []
    finally:
        for p in (worker, scheduler):
            if p is not None:
                kill_tree(p)


@pytest.mark.parametrize("left", [{}, {"manifest.jsonl": '{"path": "a.dx", "result": "ok"}\n'}],
                         ids=["empty", "a manifest of its own"])
def test_a_worker_that_does_not_see_the_batchs_dst_converts_nothing_and_says_so(
        tmp_path: Path, left: dict[str, str]) -> None:
    """A joined cluster's worker whose DST is not the batch's (no shared
    file system there, or a directory of the same name of its own, which
    may hold a manifest from a run there) would write outputs the batch
    never sees, and the batch would say them converted: it does not see the
    file the batch made in DST for this run, and fails the task's
    documents."""
    from dxfilter._worker import convert_group

    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()  # a DST of that name, but not the batch's
    for name, text in left.items():
        (dst / name).write_text(text)
    for doc in EXAMPLES:
        (src / doc.name).write_bytes(doc.read_bytes())
    mark = f"{dst}/.dxfilter-batch-0123456789abcdef"
    settings = {"to": "text", "timeout": 60, "retries": 1, "options": {}, "src": f"{src}/", "dst": f"{dst}/",
                "ext": ".txt", "seen": mark}
    lines, failures = convert_group("\0".join(doc.name for doc in EXAMPLES), settings)
    entries = [json.loads(line) for line in lines.splitlines()]
    assert [(e["path"], e["result"]) for e in entries] == [(doc.name, "failed") for doc in EXAMPLES]
    assert failures == [e["message"] for e in entries]
    assert all(m.startswith(f"{src}/{doc.name}: not converted: the worker on ") and
               m.endswith(f" does not see {mark}, which the batch made in DST: the workers must see SRC and DST"
                          " on a file system shared with the batch") for m, doc in zip(failures, EXAMPLES)), failures
    assert sorted(p.name for p in dst.iterdir()) == sorted(left)

    # Where it is, the worker converts.
    Path(mark).touch()
    lines, failures = convert_group("\0".join(doc.name for doc in EXAMPLES), settings)
    assert failures == [] and all(json.loads(line)["result"] == "ok" for line in lines.splitlines())


# Runs dxfilter.batch.run() in a process of its own, with or without a
# thread of the caller's running, and prints how its fork server started,
# whether the variables the batch sets while Dask is imported are as the
# caller had them, and whether a pipe the caller had open is closed once
# the caller closes it (the server did not keep a copy).
FORK_SERVER_PROBE = r"""
import os, sys, threading
from multiprocessing import forkserver
from pathlib import Path
import psutil
import pytest
from dxfilter.batch import run

release = threading.Event()
if sys.argv[3] == "thread":
    threading.Thread(target=release.wait).start()
environment = dict(os.environ)
held, kept = os.pipe()  # a file of the caller's, open across the run
outcome = run(sys.argv[1], sys.argv[2], "text", workers=2)  # paths as a program has them: strings
server = psutil.Process(forkserver._forkserver._forkserver_pid)
names = ("SSL_CERT_FILE", "SSL_CERT_DIR")
os.close(kept)
os.set_blocking(held, False)
try:
    ended = os.read(held, 1) == b""  # at its end at once: no other process holds it open
except BlockingIOError:
    ended = False
print(outcome.converted, outcome.failed, server.cmdline() == psutil.Process().cmdline(),
      [os.environ.get(k) for k in names] == [environment.get(k) for k in names], ended)
release.set()
"""


# Calls run() as a program would, then prints whether Tornado's default TLS
# context for clients, made when the batch first imported Tornado, has the
# certificates a default context made now has.
CERTIFICATES_PROBE = r"""
import ssl, sys
from pathlib import Path
from dxfilter.batch import run

outcome = run(Path(sys.argv[1]), Path(sys.argv[2]), "text", workers=1)
import tornado.netutil
import yaml
import dask.widgets
from distributed.comm.registry import backends
now = ssl.create_default_context().cert_store_stats()["x509_ca"]
print(outcome.converted, now, tornado.netutil._client_ssl_defaults.cert_store_stats()["x509_ca"])
# Dask as it is anywhere: its own YAML loader, its objects' HTML views,
# and every transport it has; and the collector as it was, frozen nothing.
import gc
print(yaml.safe_load.__module__, type(dask.widgets.get_template("client.html.j2")).__name__, "ucx" in backends,
      gc.isenabled(), gc.get_freeze_count())
"""


def test_a_program_that_calls_run_keeps_the_system_certificates_and_all_of_dask(
    tmp_path: Path, dxgen_tree_bin: Path
) -> None:
    """The command imports Dask without the system's CA certificates (a
    local cluster has no use for them), with libyaml's loader, and without
    the optional modules it does not use, and freezes what it imported
    against the collector; a program that calls run() keeps the
    certificates, for its own HTTPS through Tornado afterwards, Dask as it
    is, and every object of its own that the collector can free."""
    src = tmp_path / "src"
    subprocess.run([str(dxgen_tree_bin), "--count", "4", str(src)], check=True)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, "-c", CERTIFICATES_PROBE, str(src), str(tmp_path / "out")], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    converted, now, tornado_has, loader, view, ucx, collecting, frozen = done.stdout.split()
    assert (loader, view, ucx, collecting, frozen) == ("yaml", "Template", "True", "True", "0")
    if int(now) == 0:
        pytest.skip("this system has no CA certificates to lose")
    assert (converted, tornado_has) == ("4", now)


def test_the_fork_server_is_a_fork_of_the_batch_unless_another_thread_runs(
    tmp_path: Path, dxconv_bin: Path, dxgen_tree_bin: Path
) -> None:
    """Forking the batch is safe only while it has a single thread; with
    another running, multiprocessing's own server (a fresh interpreter)
    starts the workers, and the outputs are the same.  Either way the
    caller's SSL_CERT_FILE and SSL_CERT_DIR end as they began, and the
    server keeps none of the caller's files open."""
    src, ref = tmp_path / "src", tmp_path / "ref"
    subprocess.run([str(dxgen_tree_bin), "--count", "16", "--per-dir", "8", str(src)], check=True)
    reference(dxconv_bin, src, ref)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"), SSL_CERT_FILE=str(tmp_path / "ca.pem"))
    env.pop("SSL_CERT_DIR", None)  # one set, one not
    for caller, forked in [("alone", True), ("thread", False)]:
        dst = tmp_path / caller
        done = subprocess.run([sys.executable, "-c", FORK_SERVER_PROBE, str(src), str(dst), caller], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (caller, done.stderr)
        assert done.stdout.split() == ["16", "0", str(forked), "True", "True"], (caller, done.stdout, done.stderr)
        got = outputs(dst)
        assert got == tree_files(ref), caller
