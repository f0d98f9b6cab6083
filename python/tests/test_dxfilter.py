"""The Python package against the dxconv command: the same bytes for every
example and format, whichever way the document comes in."""

from __future__ import annotations

import errno
import os
import gc
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import dxfilter
from conftest import BUILD, EXAMPLES, FORMATS, dxconv_output, too_deep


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
