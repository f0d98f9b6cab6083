"""The ctypes binding of libdxconv's C API (include/dxfilter/dxconv.h)."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

from . import _libpath

DXCONV_OK = 0
DXCONV_TEST_FAULT_MARKERS = 0x7E57

STATUS_NAMES = {
    1: "argument",
    2: "filter",
    3: "charset",
    4: "input",
    5: "document",
    6: "output",
    7: "memory",
    8: "internal",
    9: "not_dx",
}

CONFIDENCE_NAMES = {1: "sure", 2: "likely", 3: "unlikely"}


class Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("stop_every", ctypes.c_uint32),
        ("buffer_kb", ctypes.c_uint32),
        ("test_fault", ctypes.c_uint32),
        ("layout", ctypes.c_uint32),
        ("filter", ctypes.c_char_p),
        ("charset", ctypes.c_char_p),
        ("skip_not_dx", ctypes.c_uint32),
    ]


class Identity(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("is_dx", ctypes.c_int32),
        ("confidence", ctypes.c_int32),
        ("variant", ctypes.c_char * 64),
        ("filter_variant", ctypes.c_char * 64),
        ("other_format", ctypes.c_char * 64),
        ("reasons", ctypes.c_char * 1024),
    ]


def library_path() -> Path:
    """Where libdxconv.so is: $DXFILTER_LIBRARY, else where the build or
    the install put it relative to this package."""
    override = os.environ.get("DXFILTER_LIBRARY")
    if override:
        return Path(override)
    return (Path(__file__).resolve().parent / _libpath.LIBRARY).resolve()


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL(str(library_path()))
    P = ctypes.c_void_p
    S = ctypes.c_char_p
    I = ctypes.c_int
    sz = ctypes.c_size_t
    out = ctypes.POINTER(ctypes.c_void_p)
    outsize = ctypes.POINTER(ctypes.c_size_t)
    sigs = {
        "dxconv_api_version": (I, []),
        "dxconv_version": (S, []),
        "dxconv_options_init": (None, [ctypes.POINTER(Options)]),
        "dxconv_open": (I, [ctypes.POINTER(Options), ctypes.POINTER(P)]),
        "dxconv_close": (None, [P]),
        "dxconv_error_code": (I, [P]),
        "dxconv_error_message": (S, [P]),
        "dxconv_last_variant": (S, [P]),
        "dxconv_format_extension": (S, [S]),
        "dxconv_format_is_binary": (I, [S]),
        "dxconv_convert_file": (I, [P, S, S, S]),
        "dxconv_convert_file_to_fd": (I, [P, S, I, S]),
        "dxconv_convert_file_to_memory": (I, [P, S, S, out, outsize]),
        "dxconv_convert_memory": (I, [P, ctypes.c_char_p, sz, S, S, out, outsize]),
        "dxconv_identify_file": (I, [P, S, ctypes.POINTER(Identity)]),
        "dxconv_identify_memory": (I, [P, ctypes.c_char_p, sz, S, ctypes.POINTER(Identity)]),
        "dxconv_document_open": (I, [P, S, I, ctypes.POINTER(P)]),
        "dxconv_document_close": (None, [P]),
        "dxconv_document_paragraphs": (ctypes.c_uint64, [P]),
        "dxconv_document_read": (I, [P, P, ctypes.c_uint64, ctypes.c_uint64, S, out, outsize]),
        "dxconv_free": (None, [P]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = _load()
