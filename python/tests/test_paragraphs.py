"""Paragraph ranges in Python: dxfilter.open(path), len(doc) and
doc.paragraphs[a:b], read lazily from the document's index, give what the
dxconv command gives for the same paragraphs."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

import dxfilter
from conftest import BUILD, EXAMPLES, dxconv_output


def paragraphs_of(doc: Path, tmp: Path) -> list[bytes]:
    """Each paragraph's text as `dxconv --paragraphs N` writes it, without its line end."""
    out = []
    n = 1
    while True:
        try:
            text = dxconv_output(doc, "text", "--paragraphs", str(n))
        except Exception:
            return out
        out.append(text[:-1] if text.endswith(b"\n") else text)
        n += 1


@pytest.mark.parametrize("doc", EXAMPLES, ids=lambda p: p.name)
def test_paragraphs_are_the_commands(doc: Path, tmp_path: Path) -> None:
    copy = tmp_path / doc.name
    shutil.copyfile(doc, copy)
    want = paragraphs_of(copy, tmp_path)
    with dxfilter.open(copy) as d:
        assert len(d) == len(want)
        assert [p.encode() for p in d.paragraphs[:]] == want
        assert d.paragraphs[-1].encode() == want[-1]
        assert [p.encode() for p in d.paragraphs[2:5]] == want[2:5]
        for to in ["trace", "html", "rtf", "md", "fodt"]:
            got = d.read(3, 6, to=to)
            assert isinstance(got, str)
            assert got.encode("utf-8", "surrogateescape") == dxconv_output(copy, to, "--paragraphs", "3-6")
        with pytest.raises(IndexError):
            d.paragraphs[len(d)]
    # The index was written beside the document, and the next open uses it.
    assert (tmp_path / (doc.name + ".dxidx")).exists()
    with dxfilter.open(copy) as again:
        assert [p.encode() for p in again.paragraphs[:]] == want


def test_a_changed_document_is_refused(tmp_path: Path) -> None:
    copy = tmp_path / "memo.dx"
    shutil.copyfile(EXAMPLES[0], copy)
    with dxfilter.open(copy, write_index=False) as d:
        assert not (tmp_path / "memo.dx.dxidx").exists()
        first = d.paragraphs[0]
        copy.write_bytes(copy.read_bytes() + b"more|J")
        with pytest.raises(dxfilter.DxError) as e:
            d.paragraphs[0]
        assert "changed since it was opened" in str(e.value)
    # Opened again, a fresh index is built for the document as it is now.
    with dxfilter.open(copy) as d:
        assert d.paragraphs[0] == first
        assert d.paragraphs[-1].endswith("more")


def test_ranges_out_of_the_document_are_refused(tmp_path: Path) -> None:
    with dxfilter.open(EXAMPLES[0], write_index=False) as d:
        with pytest.raises(dxfilter.DxError) as e:
            d.read(len(d) + 1)
        assert e.value.kind == "argument"
        with pytest.raises(dxfilter.DxError):
            d.read(0, 3)
        with pytest.raises(dxfilter.DxError):
            d.read(2, 3, to="json")


def test_numbers_past_64_bits_are_not_cut_to_smaller_ones() -> None:
    """The library's paragraph numbers are 64-bit: 2**64 + 2, cut to 64 bits,
    would be 2."""
    with dxfilter.open(EXAMPLES[0], write_index=False) as d:
        assert d.read(1, 2**64 + 2) == d.read(1)  # a last past the end reads to the end
        with pytest.raises(dxfilter.DxError) as e:
            d.read(2**64 + 1)
        assert (e.value.kind, str(e.value)) == (
            "argument", f"{EXAMPLES[0]}: there is no paragraph {2**64 + 1}: the document has {len(d)}")
        with pytest.raises(TypeError):
            d.paragraphs[1.0]  # type: ignore[index]


@pytest.mark.parametrize("target", ["victim", "nothing-yet"])
def test_a_link_at_the_index_name_is_not_written_through(target: str, tmp_path: Path) -> None:
    """FILE.dxidx may have come with the document: a link there is left as
    it is, and the document opens all the same."""
    (tmp_path / "doc").mkdir()
    copy = tmp_path / "doc" / "memo.dx"
    shutil.copyfile(EXAMPLES[0], copy)
    outside = tmp_path / target
    if target == "victim":
        outside.write_bytes(b"precious")
    (tmp_path / "doc" / "memo.dx.dxidx").symlink_to(outside)
    with dxfilter.open(copy) as d:
        assert d.read(2, 3).encode() == dxconv_output(EXAMPLES[0], "text", "--paragraphs", "2-3")
    assert (outside.read_bytes() == b"precious") if target == "victim" else not outside.exists()
    assert (tmp_path / "doc" / "memo.dx.dxidx").is_symlink()
    assert sorted(p.name for p in (tmp_path / "doc").iterdir()) == ["memo.dx", "memo.dx.dxidx"]
