"""Read DEC DX word-processing documents from Python.

A thin layer over libdxconv, the converter's C library, with ctypes: the
outputs are byte for byte those of the ``dxconv`` command.

    >>> import dxfilter
    >>> dxfilter.identify("examples/memo.dx").variant
    'DEC DX 3.1'
    >>> text = dxfilter.convert("examples/memo.dx")             # str
    >>> html = dxfilter.convert(open("memo.dx", "rb").read(), to="html")
    >>> dxfilter.convert_file("examples/memo.dx", "memo.rtf", to="rtf")
    >>> for path in dxfilter.documents("archive/"): ...

Text formats come back as ``str``, binary ones (such as ``odt``) as
``bytes``.  Every failure raises :class:`DxError`, whose message names the
file.
"""

from __future__ import annotations

import ctypes
import operator
import os
import stat
import threading
from dataclasses import dataclass, field
from pathlib import Path
from collections.abc import Sequence
from typing import Callable, Iterator, List, Optional, Union, overload

from . import _native
from ._native import lib as _lib

__all__ = [
    "Converter",
    "Document",
    "Paragraphs",
    "open",
    "DxError",
    "Identity",
    "convert",
    "convert_file",
    "documents",
    "format_extension",
    "identify",
    "is_binary_format",
    "version",
]

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, bytes, bytearray, memoryview]


class DxError(Exception):
    """A conversion or identification that failed.

    ``str(error)`` is one line naming the file ("memo.dx: cannot open: No
    such file or directory"); ``kind`` says what failed: "argument",
    "filter", "charset", "input", "document", "output", "memory",
    "internal" or "not_dx" (with ``skip_not_dx``); ``path`` is the file concerned when there is one.
    """

    def __init__(self, message: str, kind: str, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.kind = kind
        self.path = path

    def __reduce__(self) -> tuple:
        # Rebuilt from all three, as multiprocessing sends an error back to
        # the caller: the default passes the message alone to __init__.
        return (type(self), (str(self), self.kind, self.path), self.__dict__)


@dataclass(frozen=True)
class Identity:
    """What a file is, as the content detector judges it.

    ``is_dx`` and ``variant`` ("DEC DX 3.0 and below", "DEC DX 3.1", or ""
    for a file that is not DX) are the detector's verdict, held with
    ``confidence`` "sure", "likely" or "unlikely"; ``other_format`` names
    what a non-DX file is ("PNG image"); ``reasons`` are what the verdict
    rests on, most telling first.  ``filter_variant`` is what the filter
    reads the file as: it tells the variants by the first byte alone, so
    any file that has one reads as a DX variant.
    """

    path: str
    is_dx: bool
    variant: str
    confidence: str
    filter_variant: str
    other_format: str = ""
    reasons: tuple[str, ...] = field(default_factory=tuple)

    @property
    def looks_like_dx(self) -> bool:
        """A DX verdict that is at least likely."""
        return self.is_dx and self.confidence != "unlikely"


def version() -> str:
    """The version of libdxconv."""
    return _lib.dxconv_version().decode()


def _shown(text: str) -> str:
    return text.replace("\0", "\\0")


def _c_string(text: str, what: str) -> bytes:
    """A name as libdxconv takes it, a C string, in the bytes a file system
    would have (names that are not UTF-8 come in with surrogateescape).  A
    NUL in it would end the string there, and the library act on what comes
    before it: "report" for "report\\0.txt"."""
    data = os.fsencode(text)
    if b"\0" in data:
        raise DxError(f"{_shown(text)}: {what} cannot hold a NUL character", "argument", text)
    return data


def _format_name(to: str) -> bytes:
    if "\0" in to:
        raise DxError(f"unknown format '{_shown(to)}'", "argument")
    return to.encode("utf-8", "surrogateescape")


def format_extension(to: str) -> str:
    """The file name extension of a format, with its dot (".txt")."""
    ext = _lib.dxconv_format_extension(_format_name(to))
    if ext is None:
        raise DxError(f"unknown format '{to}'", "argument")
    return ext.decode()


def is_binary_format(to: str) -> bool:
    """Whether the format's output is bytes rather than text."""
    answer = _lib.dxconv_format_is_binary(_format_name(to))
    if answer < 0:
        raise DxError(f"unknown format '{to}'", "argument")
    return bool(answer)


def _encode_path(path: PathLike) -> bytes:
    return _c_string(os.fspath(path), "a path")


# The filter reads no byte at or past this position: positions are 32-bit
# at the host interface.
_FILTER_READ_LIMIT = 0x7FFFFFFF


def _check_read_whole(name: str, size: int, path: Optional[str]) -> None:
    """A document longer than the filter reads is converted as far as it
    reads, which would pass for the whole: as dxconv has it, a failure."""
    if size > _FILTER_READ_LIMIT:
        raise DxError(f"{name}: only the first {_FILTER_READ_LIMIT} bytes (2 GiB) of {size}"
                      " were converted: the filter reads no further", "document", path)


def _file_size(path: bytes) -> int:
    """The size of a regular file, or 0 (a device, a FIFO, or a file that
    cannot be looked at, which the conversion then reports)."""
    try:
        st = os.stat(path)
    except OSError:
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


class Converter:
    """One libdxconv converter: the filter loaded once, for many documents.

    Keyword options: ``stop_every`` (stop and resume the filter every N
    paragraphs, as ``dxconv --stop-every``), ``buffer_kb`` (the filter's
    read buffer, ``--buffer-kb``), ``layout`` (with "text": the DX layout,
    ``--layout``), ``charset`` (``--charset``), ``filter``
    (the filter library), ``skip_not_dx`` (a file that the content
    detector does not take for DX is not converted, as ``dxconv -r`` skips
    it: DxError of kind "not_dx") and, for tests only, ``test_fault``.  A converter
    converts one document at a time: calls from several threads wait for
    each other; separate converters may run on separate threads at once.
    """

    def __init__(
        self,
        *,
        stop_every: int = 0,
        buffer_kb: int = 0,
        layout: bool = False,
        charset: Optional[str] = None,
        filter: Optional[PathLike] = None,
        test_fault: bool = False,
        skip_not_dx: bool = False,
    ) -> None:
        for option, value in (("stop_every", stop_every), ("buffer_kb", buffer_kb)):
            # The record's fields are 32-bit: ctypes would keep -1 as 4294967295.
            if not 0 <= value <= 0xFFFFFFFF:
                raise DxError(f"invalid value {value} for {option} (expected 0 to 4294967295)", "argument")
        opts = _native.Options()
        _lib.dxconv_options_init(ctypes.byref(opts))
        opts.stop_every = stop_every
        opts.buffer_kb = buffer_kb
        opts.layout = 1 if layout else 0
        opts.test_fault = _native.DXCONV_TEST_FAULT_MARKERS if test_fault else 0
        opts.skip_not_dx = 1 if skip_not_dx else 0
        if charset is not None:
            opts.charset = _c_string(charset, "a character set's name")
        if filter is not None:
            opts.filter = _encode_path(filter)
        # The native converter holds one conversion's state and its last
        # error: two threads in it at once would corrupt the heap.
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        status = _lib.dxconv_open(ctypes.byref(opts), ctypes.byref(handle))
        if not handle.value:
            raise DxError("out of memory", "memory")
        self._handle: Optional[int] = handle.value
        if status != _native.DXCONV_OK:
            error = self._error(status, None)
            self.close()
            raise error

    def close(self) -> None:
        """Frees the converter; it cannot be used afterwards."""
        if getattr(self, "_handle", None):  # none when __init__ failed before the open
            with self._lock:
                if self._handle:
                    _lib.dxconv_close(self._handle)
                    self._handle = None

    def __enter__(self) -> "Converter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def _error(self, status: int, path: Optional[str]) -> DxError:
        message = _lib.dxconv_error_message(self._handle).decode(errors="replace")
        return DxError(message, _native.STATUS_NAMES.get(status, "internal"), path)

    def _check(self, status: int, path: Optional[str]) -> None:
        if status != _native.DXCONV_OK:
            raise self._error(status, path)

    @property
    def last_variant(self) -> str:
        """The variant the filter read the last converted document as ("" when
        that conversion failed before the filter opened it)."""
        with self._lock:
            return _lib.dxconv_last_variant(self._live()).decode(errors="replace")

    def _live(self) -> int:
        if not self._handle:
            raise DxError("the converter is closed", "argument")
        return self._handle

    @staticmethod
    def _result(data: ctypes.c_void_p, size: ctypes.c_size_t, to: str) -> Union[str, bytes]:
        try:
            raw = ctypes.string_at(data.value, size.value) if size.value else b""
        finally:
            _lib.dxconv_free(data)
        if is_binary_format(to):
            return raw
        # The text formats are UTF-8; surrogateescape keeps any byte intact.
        return raw.decode("utf-8", "surrogateescape")

    def convert(self, source: Source, to: str = "text", *, name: Optional[str] = None) -> Union[str, bytes]:
        """Converts a document given as a path or as its bytes.

        Returns ``str`` for a text format, ``bytes`` for a binary one.
        ``name`` names a document in memory in messages and titles.
        """
        self._live()
        data = ctypes.c_void_p()
        size = ctypes.c_size_t()
        if isinstance(source, (bytes, bytearray, memoryview)):
            buf = bytes(source)
            label = name if name is not None else "<memory>"
            c_label, format_name = _c_string(label, "a name"), _format_name(to)
            with self._lock:
                status = _lib.dxconv_convert_memory(
                    self._live(), buf, len(buf), c_label, format_name, ctypes.byref(data), ctypes.byref(size)
                )
                self._check(status, None)
            result = self._result(data, size, to)
            _check_read_whole(label, len(buf), None)
        else:
            path = os.fspath(source)
            c_path, format_name = _encode_path(path), _format_name(to)
            length = _file_size(c_path)
            with self._lock:
                status = _lib.dxconv_convert_file_to_memory(
                    self._live(), c_path, format_name, ctypes.byref(data), ctypes.byref(size)
                )
                self._check(status, path)
            result = self._result(data, size, to)
            _check_read_whole(path, length, path)
        return result

    def convert_file(self, src: PathLike, dst: PathLike, to: str = "text") -> None:
        """Converts the file ``src`` into ``dst``, which appears whole or
        not at all."""
        self._live()
        c_src, c_dst, format_name = _encode_path(src), _encode_path(dst), _format_name(to)
        length = _file_size(c_src)
        with self._lock:
            status = _lib.dxconv_convert_file(self._live(), c_src, c_dst, format_name)
            self._check(status, os.fspath(src))
        # The output is kept, as dxconv keeps it: it is what the filter read.
        _check_read_whole(os.fspath(src), length, os.fspath(src))

    def identify(self, source: Source, *, name: Optional[str] = None) -> Identity:
        """Tells what a file (a path, or its bytes) is.  Raises DxError
        when it cannot be read, or when the filter cannot open it (an empty
        file)."""
        self._live()
        ident = _native.Identity()
        ident.size = ctypes.sizeof(ident)
        if isinstance(source, (bytes, bytearray, memoryview)):
            buf = bytes(source)
            label = name if name is not None else "<memory>"
            c_label = _c_string(label, "a name")
            with self._lock:
                status = _lib.dxconv_identify_memory(self._live(), buf, len(buf), c_label, ctypes.byref(ident))
                self._check(status, None)
            path = label
        else:
            path = os.fspath(source)
            c_path = _encode_path(path)
            with self._lock:
                status = _lib.dxconv_identify_file(self._live(), c_path, ctypes.byref(ident))
                self._check(status, path)
        reasons = ident.reasons.decode(errors="replace")
        return Identity(
            path=path,
            is_dx=bool(ident.is_dx),
            variant=ident.variant.decode(errors="replace"),
            confidence=_native.CONFIDENCE_NAMES.get(ident.confidence, "unlikely"),
            filter_variant=ident.filter_variant.decode(errors="replace"),
            other_format=ident.other_format.decode(errors="replace"),
            reasons=tuple(r for r in reasons.split("\n") if r),
        )


# One converter per thread and set of options, so that the functions below
# load the filter once and stay safe on several threads.
_local = threading.local()


_LAST = 2**64 - 1  # the last paragraph number the library takes


class Document:
    """A document opened for its paragraphs, read from its index
    (``FILE.dxidx``, ``dxconv --index``): any range comes from the nearest
    saved point before it, in milliseconds whatever the document's size.

    The index beside the document is used when it matches the document;
    otherwise one is built on opening (about two reads of the document) and,
    with ``write_index`` (the default), written beside it for next time
    (where it cannot be, a read-only archive or a full disk, the document
    opens all the same, its index held in memory only).
    ``len(doc)`` is the number of paragraphs; ``doc.paragraphs[i]`` is the
    text of one (counted from 0, without its line end) and
    ``doc.paragraphs[a:b]`` a list of them, each read when it is asked for;
    ``doc.read(first, last, to=...)`` gives paragraphs ``first`` to ``last``
    (counted from 1, both included) in any format, exactly as the whole
    conversion writes them.  Keyword options as for :class:`Converter`.
    """

    def __init__(self, path: PathLike, *, write_index: bool = True, **options: object) -> None:
        self._converter = Converter(**options)  # type: ignore[arg-type]
        self.path = os.fspath(path)
        handle = ctypes.c_void_p()
        status = _lib.dxconv_document_open(
            self._converter._live(), _encode_path(path), 1 if write_index else 0, ctypes.byref(handle)
        )
        self._handle: Optional[int] = handle.value
        if status != _native.DXCONV_OK:
            error = self._converter._error(status, self.path)
            self.close()
            raise error
        self._count = int(_lib.dxconv_document_paragraphs(self._handle))

    def close(self) -> None:
        """Frees the document and its converter."""
        if getattr(self, "_handle", None):
            with self._converter._lock:  # the document is read with its converter's
                if self._handle:
                    _lib.dxconv_document_close(self._handle)
                    self._handle = None
        if getattr(self, "_converter", None) is not None:
            self._converter.close()

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def __len__(self) -> int:
        return self._count

    def read(self, first: int, last: Optional[int] = None, to: str = "text") -> Union[str, bytes]:
        """Paragraphs ``first`` to ``last`` (from 1, both included; ``None``:
        to the end) in format ``to``."""
        if not self._handle:
            raise DxError("the document is closed", "argument")
        first = operator.index(first)
        last = None if last is None else operator.index(last)
        if first < 1 or (last is not None and last < first):
            raise DxError("a paragraph range runs from paragraph 1 on, its first before its last", "argument", self.path)
        # The library's numbers are 64-bit, which ctypes would cut a larger
        # one to: 2**64 + 5 would be 5.  A last past the end reads to the end.
        if first > _LAST:
            raise DxError(f"{self.path}: there is no paragraph {first}: the document has {self._count}",
                          "argument", self.path)
        end = _LAST if last is None else min(last, _LAST)
        format_name = _format_name(to)
        data = ctypes.c_void_p()
        size = ctypes.c_size_t()
        with self._converter._lock:
            if not self._handle:  # closed by another thread meanwhile
                raise DxError("the document is closed", "argument")
            status = _lib.dxconv_document_read(
                self._converter._live(), self._handle, first, end, format_name, ctypes.byref(data),
                ctypes.byref(size)
            )
            self._converter._check(status, self.path)
        return Converter._result(data, size, to)

    @property
    def paragraphs(self) -> "Paragraphs":
        return Paragraphs(self)


class Paragraphs(Sequence[str]):
    """The paragraphs of a :class:`Document` as text, read lazily."""

    def __init__(self, document: Document) -> None:
        self._document = document

    def __len__(self) -> int:
        return len(self._document)

    def _one(self, i: int) -> str:
        text = self._document.read(i + 1, i + 1)
        assert isinstance(text, str)
        return text[:-1] if text.endswith("\n") else text

    @overload
    def __getitem__(self, i: int) -> str: ...

    @overload
    def __getitem__(self, s: slice) -> List[str]: ...

    def __getitem__(self, key: Union[int, slice]) -> Union[str, List[str]]:
        n = len(self)
        if isinstance(key, slice):
            return [self._one(i) for i in range(*key.indices(n))]
        key = operator.index(key)
        i = key + n if key < 0 else key
        if not 0 <= i < n:
            raise IndexError("paragraph index out of range")
        return self._one(i)


def open(path: PathLike, *, write_index: bool = True, **options: object) -> Document:  # noqa: A001
    """Opens a document for its paragraphs: see :class:`Document`."""
    return Document(path, write_index=write_index, **options)


def _converter(**options: object) -> Converter:
    cache = getattr(_local, "converters", None)
    if cache is None:
        cache = _local.converters = {}
    # By the values and their types: charset=None and charset="None" are
    # different converters, though their str() are the same.
    key = tuple(sorted((k, type(v), v) for k, v in options.items()))
    try:
        conv = cache.get(key)
    except TypeError:  # a value that cannot be a key: Converter says what is wrong with it
        return Converter(**options)  # type: ignore[arg-type]
    if conv is None:
        conv = cache[key] = Converter(**options)  # type: ignore[arg-type]
    return conv


def identify(path: Source, **options: object) -> Identity:
    """Tells what the file at ``path`` (or the bytes given) is."""
    return _converter(**options).identify(path)


def convert(source: Source, to: str = "text", *, name: Optional[str] = None, **options: object) -> Union[str, bytes]:
    """Converts a DX document, given as a path or as bytes, to ``to``
    ("text", "html", "rtf", "trace", or any other format dxconv writes).

    Returns ``str`` for text formats and ``bytes`` for binary ones.  Options
    are those of :class:`Converter`.
    """
    return _converter(**options).convert(source, to, name=name)


def convert_file(src: PathLike, dst: PathLike, to: str = "text", **options: object) -> None:
    """Converts the file ``src`` into the file ``dst``, which appears whole
    or not at all (a new file is linked at its name once complete, one that
    is replaced is written under a temporary name and renamed over it)."""
    _converter(**options).convert_file(src, dst, to)


def documents(root: PathLike, onerror: Optional[Callable[[OSError], None]] = None) -> Iterator[Path]:
    """The DX documents of a tree: the files named ``*.dx`` (in any case)
    under ``root``, in sorted order, as ``dxconv -r`` picks them.  A
    ``root`` that is not a directory (a file, a FIFO) is yielded itself,
    as ``dxconv -r`` takes it for its input.

    A directory of the tree that cannot be read is passed over, as
    ``os.walk`` does; ``onerror``, when given, is called with its error
    (``filename`` names the directory), and the walk goes on.  So is a
    ``root`` that is not there or cannot be looked at."""
    top = Path(root)
    try:
        is_dir = stat.S_ISDIR(os.stat(os.fspath(top)).st_mode)
    except OSError as error:
        if onerror is not None:
            onerror(error)
        return
    if not is_dir:
        yield top
        return
    for rel in _tree_documents(os.fspath(top), onerror):
        yield top / rel


def _tree_documents(top: str, onerror: Optional[Callable[[OSError], None]] = None) -> List[str]:
    """The documents under the directory `top` as paths relative to it,
    parts joined by "/", sorted as paths are, part by part: each directory's
    entries are taken in the order of their names' bytes, a subdirectory's
    documents where its name falls.  Links to files count, links to
    directories are not followed, and a directory that cannot be read is
    passed over (told to `onerror`); the type comes from the directory
    entry, so a tree of regular files costs no stat."""

    def listing(directory: str) -> Iterator[os.DirEntry]:
        try:
            with os.scandir(directory) as entries:
                # By bytes, as dxconv -r orders them: the surrogates of a
                # name that is not UTF-8 ("\xff" as U+DCFF) come before
                # U+E000 as characters, after it as bytes.
                return iter(sorted(entries, key=lambda entry: os.fsencode(entry.name)))
        except OSError as error:
            if onerror is not None:
                onerror(error)
            return iter(())

    found: list = []
    stack = [(listing(top), "")]  # each directory being read, and its prefix
    while stack:
        entries, prefix = stack[-1]
        for entry in entries:
            name = entry.name
            if len(name) > 3 and name[-3:].lower() == ".dx":  # ".dx" alone has no extension
                try:
                    if entry.is_file():
                        found.append(prefix + name)
                        continue
                except OSError:
                    continue
            try:
                is_dir = entry.is_dir() and not entry.is_symlink()
            except OSError:
                is_dir = False
            if is_dir:
                stack.append((listing(entry.path), prefix + name + "/"))
                break  # its documents come before this directory's next entry
        else:
            stack.pop()
    return found
