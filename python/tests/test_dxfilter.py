"""The Python package against the dxconv command: the same bytes for every
example and format, whichever way the document comes in."""

from __future__ import annotations

import errno
import os
import gc
import pickle
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import dxfilter
from conftest import BUILD, EXAMPLES, ROOT, FORMATS, dxconv_output, too_deep


def as_bytes(result: str | bytes) -> bytes:
    return result if isinstance(result, bytes) else result.encode("utf-8", "surrogateescape")


def test_there_are_examples() -> None:
    assert len(EXAMPLES) >= 3


@pytest.mark.parametrize("to", FORMATS)
@pytest.mark.parametrize("doc", EXAMPLES, ids=lambda p: p.name)
def test_every_example_and_format_as_dxconv_writes_it(doc: Path, to: str, tmp_path: Path) -> None:
    want = dxconv_output(doc, to)
    from_path = dxfilter.convert(doc, to=to)
    assert isinstance(from_path, bytes if to == "odt" else str)
    assert as_bytes(from_path) == want
    # From memory, named as the file is (HTML and RTF carry the name).
    assert as_bytes(dxfilter.convert(doc.read_bytes(), to=to, name=str(doc))) == want
    out = tmp_path / ("out" + dxfilter.format_extension(to))
    dxfilter.convert_file(doc, out, to=to)
    assert out.read_bytes() == want
    assert sorted(p.name for p in tmp_path.iterdir()) == [out.name]  # no temporary left


@pytest.mark.parametrize("doc", EXAMPLES, ids=lambda p: p.name)
def test_stops_and_resumes_as_dxconv_does(doc: Path) -> None:
    want = dxconv_output(doc, "trace", "--stop-every", "1")
    assert as_bytes(dxfilter.convert(doc, to="trace", stop_every=1)) == want


@pytest.mark.parametrize("doc", EXAMPLES, ids=lambda p: p.name)
def test_layout_as_dxconv_writes_it(doc: Path) -> None:
    want = dxconv_output(doc, "text", "--layout")
    assert as_bytes(dxfilter.convert(doc, layout=True)) == want


def test_identify(tmp_path: Path) -> None:
    examples = {p.name: p for p in EXAMPLES}
    memo = dxfilter.identify(examples["memo.dx"])
    assert (memo.is_dx, memo.variant, memo.filter_variant) == (True, "DEC DX 3.1", "DEC DX 3.1")
    assert memo.looks_like_dx and memo.reasons
    report = dxfilter.identify(examples["report.dx"].read_bytes())
    assert (report.variant, report.filter_variant) == ("DEC DX 3.0 and below", "DEC DX 3.0 and below")
    png = tmp_path / "picture.dx"
    png.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(200))
    picture = dxfilter.identify(png)
    assert (picture.is_dx, picture.variant, picture.other_format) == (False, "", "PNG image")
    assert picture.filter_variant == "DEC DX 3.1"  # the filter would read it all the same
    assert not picture.looks_like_dx


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda d: dxfilter.convert(d / "missing.dx"), "input", "{d}/missing.dx: cannot open: No such file or directory"),
        (lambda d: dxfilter.convert(d), "input", "{d}: is a directory"),
        (lambda d: dxfilter.identify(d / "empty.dx"), "document", "{d}/empty.dx: empty file"),
        (lambda d: dxfilter.convert(b"", name="blank.dx"), "document", "blank.dx: empty file"),
        (lambda d: dxfilter.convert(d / "empty.dx", to="docx"), "argument", "unknown format 'docx'"),
        (lambda d: dxfilter.convert_file(EXAMPLES[0], d / "empty.dx" / "out.txt"), "output",
         "{d}/empty.dx/out.txt: cannot write: Not a directory"),
        (lambda d: dxfilter.Converter(charset="NO-SUCH-CHARSET"), "charset", None),
        (lambda d: dxfilter.Converter(filter=d / "libnothing.so"), "filter", "{d}/libnothing.so"),
        # Read as an empty DX 3.0 document, it would give "" as if converted.
        (lambda d: dxfilter.convert(b"garbage", name="g.dx"), "document",
         "g.dx: too short for a DX document (7 bytes, less than the 118-byte header)"),
        (lambda d: dxfilter.Converter(skip_not_dx=True).convert(b"##TITLE=x\n##JCAMP-DX=4.24\n" + b"1 2 3\n" * 30,
                                                              name="s.dx"), "not_dx",
         "s.dx: not a DX document (JCAMP-DX spectrum)"),
        # Kept by ctypes as 4294967295 and 0, a stop never made and the default buffer.
        (lambda d: dxfilter.Converter(stop_every=-1), "argument",
         "invalid value -1 for stop_every (expected 0 to 4294967295)"),
        (lambda d: dxfilter.convert(EXAMPLES[0], buffer_kb=2**32), "argument",
         "invalid value 4294967296 for buffer_kb (expected 0 to 4294967295)"),
    ],
    ids=["missing", "directory", "empty", "empty bytes", "format", "output", "charset", "filter", "short",
         "not DX", "stop_every", "buffer_kb"],
)
def test_failures_name_the_file(tmp_path: Path, call, kind: str, message: str | None) -> None:
    (tmp_path / "empty.dx").write_bytes(b"")
    with pytest.raises(dxfilter.DxError) as caught:
        call(tmp_path)
    assert caught.value.kind == kind
    if message is not None:
        assert message.format(d=tmp_path) in str(caught.value)


def test_a_converter_that_could_not_be_made_goes_without_a_word(monkeypatch) -> None:
    """One refused before it was opened (a wrong keyword, a value out of
    range) raises its error and nothing more: no "Exception ignored" from
    its finaliser afterwards."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(TypeError):
        dxfilter.Converter(no_such_option=1)  # type: ignore[call-arg]
    with pytest.raises(dxfilter.DxError):
        dxfilter.Converter(stop_every=-1)
    gc.collect()
    assert [u.exc_value for u in unraisable] == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: dxfilter.convert(f"{d}/doc\0.dx"), "{d}/doc\\0.dx: a path cannot hold a NUL character"),
        (lambda d: dxfilter.identify(f"{d}/doc\0.dx"), "{d}/doc\\0.dx: a path cannot hold a NUL character"),
        (lambda d: dxfilter.open(f"{d}/doc\0.dx"), "{d}/doc\\0.dx: a path cannot hold a NUL character"),
        (lambda d: dxfilter.convert_file(EXAMPLES[0], f"{d}/doc\0.txt"),
         "{d}/doc\\0.txt: a path cannot hold a NUL character"),
        (lambda d: dxfilter.convert(d / "doc", to="html\0"), "unknown format 'html\\0'"),
        (lambda d: dxfilter.convert(b"x" * 200, name="doc\0.dx"), "doc\\0.dx: a name cannot hold a NUL character"),
        (lambda d: dxfilter.Converter(charset="IBM437\0x"),
         "IBM437\\0x: a character set's name cannot hold a NUL character"),
    ],
    ids=["convert", "identify", "open", "convert_file", "format", "name", "charset"],
)
def test_a_nul_in_a_name_is_refused_not_cut_short(tmp_path: Path, call, message: str) -> None:
    """The library takes C strings: cut at the NUL, "doc\\0.txt" would be
    "doc", another file, converted in its place or overwritten."""
    doc = tmp_path / "doc"
    doc.write_bytes(EXAMPLES[0].read_bytes())
    with pytest.raises(dxfilter.DxError) as caught:
        call(tmp_path)
    assert (caught.value.kind, str(caught.value)) == ("argument", message.format(d=tmp_path))
    assert doc.read_bytes() == EXAMPLES[0].read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["doc"]


def test_a_document_in_memory_named_as_a_file_that_is_not_utf8(tmp_path: Path) -> None:
    """A name from the file system that is not UTF-8 (decoded as Python
    decodes such names) goes to the library in its own bytes, as dxconv
    gives the file's name."""
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.dx"
    with open(raw, "wb") as out:
        out.write(EXAMPLES[0].read_bytes())
    want = subprocess.run([BUILD / "bin" / "dxconv", "-t", "html", raw], capture_output=True, check=True).stdout
    assert "<title>caf\ufffd.dx</title>".encode() in want  # the byte that is not UTF-8 shown as U+FFFD
    name = os.fsdecode(raw)
    assert as_bytes(dxfilter.convert(EXAMPLES[0].read_bytes(), to="html", name=name)) == want
    with dxfilter.Converter() as conv:
        assert conv.identify(EXAMPLES[0].read_bytes(), name=name).path == name


def test_an_output_that_is_the_input_is_refused(tmp_path: Path) -> None:
    doc = tmp_path / "doc.dx"
    doc.write_bytes(EXAMPLES[0].read_bytes())
    (tmp_path / "link.dx").symlink_to("doc.dx")
    for out in [doc, tmp_path / "link.dx"]:
        with pytest.raises(dxfilter.DxError) as caught:
            dxfilter.convert_file(doc, out, to="text")
        assert (caught.value.kind, str(caught.value)) == ("output", f"{doc}: the output {out} would overwrite the input")
    assert doc.read_bytes() == EXAMPLES[0].read_bytes()


def test_documents_of_a_tree(tmp_path: Path) -> None:
    # A file named ".dx" alone has no extension, for dxconv -r as for os.path.
    for name in ["b/two.dx", "a/one.DX", "a/skip.txt", "three.dx", "c/d/four.dx", "c/.dx", "c/x.dxx"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "dir.dx").mkdir()
    # A link to a document counts; a link to a directory is not followed
    # (as dxconv -r does not), a dangling one is no document.
    (tmp_path / "e").mkdir()
    (tmp_path / "e" / "to-three.dx").symlink_to("../three.dx")
    (tmp_path / "e" / "to-c").symlink_to("../c", target_is_directory=True)
    (tmp_path / "e" / "to-c.dx").symlink_to("../c", target_is_directory=True)
    (tmp_path / "e" / "nowhere.dx").symlink_to("missing.dx")
    found = [p.relative_to(tmp_path).as_posix() for p in dxfilter.documents(tmp_path)]
    assert found == ["a/one.DX", "b/two.dx", "c/d/four.dx", "e/to-three.dx", "three.dx"]


def test_a_directory_that_cannot_be_read_is_passed_over_or_told(tmp_path: Path) -> None:
    for name in ["a/one.dx", "z/two.dx"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "m").mkdir()
    deep = too_deep(tmp_path / "m")
    found = [p.relative_to(tmp_path).as_posix() for p in dxfilter.documents(tmp_path)]
    assert found == ["a/one.dx", "z/two.dx"]
    errors: list[OSError] = []
    found = [p.relative_to(tmp_path).as_posix() for p in dxfilter.documents(tmp_path, onerror=errors.append)]
    assert found == ["a/one.dx", "z/two.dx"]
    assert [(e.filename, e.errno) for e in errors] == [(deep, errno.ENAMETOOLONG)]


def test_threads_convert_at_once() -> None:
    want = {(doc, to): dxconv_output(doc, to) for doc in EXAMPLES for to in FORMATS}
    errors: list[str] = []

    def work() -> None:
        for _ in range(5):
            for (doc, to), expected in want.items():
                if as_bytes(dxfilter.convert(doc.read_bytes(), to=to, name=str(doc))) != expected:
                    errors.append(f"{doc} {to}")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def run_python(code: str, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """`code` run by the interpreter in a process group of its own, so that
    a crash fails the test and not pytest, and a hang is bounded: on time
    out the whole group (a pool's workers too) is killed."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    proc = subprocess.Popen([sys.executable, "-c", code, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # whatever it left behind
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_an_error_is_the_same_once_pickled(tmp_path: Path) -> None:
    """multiprocessing sends a worker's error back pickled: one that cannot
    be rebuilt leaves Pool.map waiting for ever."""
    errors = []
    for call in [lambda: dxfilter.convert(tmp_path / "missing.dx"), lambda: dxfilter.convert(b"", name="blank.dx")]:
        with pytest.raises(dxfilter.DxError) as caught:
            call()
        errors.append(caught.value)
    errors[1].add_note("a note")
    errors[1].extra = 5
    for error in errors:
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), str(copy), copy.args) == (dxfilter.DxError, str(error), error.args)
        assert vars(copy) == vars(error)
    assert (errors[0].kind, errors[0].path) == ("input", str(tmp_path / "missing.dx"))


def test_a_failing_document_in_a_pool_raises_its_error_in_the_caller(tmp_path: Path) -> None:
    done = run_python("""
import multiprocessing, sys, dxfilter
with multiprocessing.Pool(2) as pool:
    try:
        pool.map(dxfilter.convert, sys.argv[1:])
    except dxfilter.DxError as e:
        print(repr((str(e), e.kind, e.path)))
""", str(EXAMPLES[0]), str(tmp_path / "missing.dx"))
    missing = str(tmp_path / "missing.dx")
    assert (done.returncode, done.stdout, done.stderr) == (
        0, repr((f"{missing}: cannot open: No such file or directory", "input", missing)) + "\n", "")


@pytest.mark.parametrize("size, cut", [(0x7FFFFFFF, False), (0x80000000, True), (3 << 30, True)])
def test_a_document_past_2_gib_is_converted_as_far_as_the_filter_reads_and_is_an_error(
        tmp_path: Path, size: int, cut: bool) -> None:
    """As dxconv has it: converted that far, the output of convert_file
    kept, and an error, where the result would pass for the whole document.
    The file is sparse past its first lines; the stand-in filter reads only
    its first byte, where the real one would read 2 GiB."""
    doc, out = tmp_path / "big.dx", tmp_path / "big.trace"
    with open(doc, "wb") as f:
        f.write(b"D" + b"\0" * 117 + b"Some text.|J\r\n" + b"Another line of the document.|J\r\n" * 4000)
        f.truncate(size)
    want = "SoSection(0, 0, 0)\nSoBreak(2, 0)\n"
    message = (f"{doc}: only the first 2147483647 bytes (2 GiB) of {size} were converted: the filter reads no"
               " further")
    options = {"to": "trace", "filter": BUILD / "lib" / "fake_filter.so"}
    for call in [lambda: dxfilter.convert(doc, **options), lambda: dxfilter.convert_file(doc, out, **options)]:
        if cut:
            with pytest.raises(dxfilter.DxError) as caught:
                call()
            assert (str(caught.value), caught.value.kind, caught.value.path) == (message, "document", str(doc))
        else:
            assert call() in (want, None)
    assert out.read_text() == want  # kept


def test_threads_share_one_converter(tmp_path: Path, dxgen_tree_bin: Path) -> None:
    """Its calls wait for each other: at once, they would corrupt the heap
    (the process dies of it) or take each other's error messages."""
    subprocess.run([str(dxgen_tree_bin), "--count", "30", str(tmp_path)], check=True, capture_output=True, timeout=60)
    done = run_python("""
import sys, threading, dxfilter
from pathlib import Path
docs = sorted(Path(sys.argv[1]).rglob("*.dx"))
want = {doc: dxfilter.Converter().convert(doc, to="html") for doc in docs}
shared = dxfilter.Converter()
wrong = []
def work(k):
    missing = f"{sys.argv[1]}/missing-{k}.dx"
    for _ in range(5):
        for doc in docs:
            if shared.convert(doc, to="html") != want[doc]:
                wrong.append(str(doc))
        try:
            shared.convert(missing)
        except dxfilter.DxError as e:
            if str(e) != f"{missing}: cannot open: No such file or directory":
                wrong.append(str(e))
threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(docs), wrong)
""", str(tmp_path), timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "30 []\n", "")


def test_threads_share_one_document(tmp_path: Path) -> None:
    """A document is read with its converter, which holds the last error:
    reads at once would take each other's messages (or none)."""
    doc = tmp_path / "report.dx"
    doc.write_bytes((ROOT / "examples" / "report.dx").read_bytes())
    with dxfilter.open(doc) as d:
        n = len(d)
        whole = d.read(1, n, to="html")
        wrong: list[str] = []

        def work(k: int) -> None:
            for _ in range(300):
                if k % 2:
                    if d.read(1, n, to="html") != whole:
                        wrong.append("read")
                    continue
                try:
                    d.read(n + k, n + k)
                except dxfilter.DxError as e:
                    if str(e) != f"{doc}: there is no paragraph {n + k}: the document has {n}":
                        wrong.append(str(e))

        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


@pytest.mark.parametrize("first, second", [({"charset": None}, {"charset": "None"}),
                                           ({"stop_every": 1}, {"stop_every": "1"})],
                         ids=["charset", "stop_every"])
def test_the_functions_converter_is_the_one_their_options_make(first: dict, second: dict) -> None:
    """Each set of options has its converter: one whose values print alike
    (None and "None") is not another's."""
    with pytest.raises((dxfilter.DxError, TypeError)) as fresh:
        dxfilter.Converter(**second)
    dxfilter.convert(EXAMPLES[0], **first)
    with pytest.raises(type(fresh.value)) as caught:
        dxfilter.convert(EXAMPLES[0], **second)
    assert str(caught.value) == str(fresh.value)


def test_documents_in_the_order_of_dxconv_r(tmp_path: Path, dxconv_bin: Path) -> None:
    """By the bytes of the names: those that are not UTF-8 come in with
    surrogates, which order otherwise."""
    top = os.fsencode(str(tmp_path / "tree"))
    os.mkdir(top)
    for name in [b"\xff.dx", b"\xf0.dx", b"\xee\x80\x80.dx", b"\xef\xbc\x81.dx", b"a.dx", b"\xf0/b.dx",
                 b"\xee\x80\x80/c.dx"]:
        os.makedirs(os.path.dirname(top + b"/" + name), exist_ok=True)
        with open(top + b"/" + name, "wb") as f:
            f.write(EXAMPLES[0].read_bytes())
    listed = subprocess.run([dxconv_bin, "--identify", "-r", top], capture_output=True, check=True, timeout=60).stdout
    want = [line.partition(b": ")[0] for line in listed.splitlines()]
    assert len(want) == 7
    assert [os.fsencode(p) for p in dxfilter.documents(os.fsdecode(top))] == want


def test_a_root_that_is_no_directory(tmp_path: Path) -> None:
    """A file, or a FIFO, is what dxconv -r takes as its input (and fails
    to convert a FIFO, which it cannot seek in); a root that is not there is
    passed over as a directory that cannot be read is."""
    (tmp_path / "doc.dx").write_bytes(b"x")
    os.mkfifo(tmp_path / "fifo")
    for root, found, told in [
        (tmp_path / "doc.dx", [tmp_path / "doc.dx"], []),
        (tmp_path / "fifo", [tmp_path / "fifo"], []),
        (tmp_path / "missing", [], [(str(tmp_path / "missing"), errno.ENOENT)]),
        (tmp_path / "doc.dx" / "x", [], [(str(tmp_path / "doc.dx" / "x"), errno.ENOTDIR)]),
    ]:
        errors: list[OSError] = []
        assert list(dxfilter.documents(root)) == found, root
        assert list(dxfilter.documents(root, onerror=errors.append)) == found, root
        assert [(e.filename, e.errno) for e in errors] == told, root
