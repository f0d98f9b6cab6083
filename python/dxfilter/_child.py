"""The conversion process of a batch worker: converts the documents it is
given, in order, and reports each on a line of its own.

Each line on standard input is a request, {"to": FORMAT, "options": {...},
"src": PREFIX, "dst": PREFIX, "ext": EXTENSION, "names": "rel\0rel..."}: the
documents' paths relative to SRC, joined by NUL, and what job_paths makes of
them.  For each document it writes one line, "INDEX RESULT<TAB>MANIFEST-ENTRY",
with the document's index in the request, "ok" or "failed", and its manifest
entry as JSON.  It serves requests
until its input ends, so one process serves all the tasks of a worker
thread.  A document that crashes or hangs it takes down this process only:
the worker sees which document that was, since results come in order, and
goes on in a fresh one.
"""

from __future__ import annotations

import json
import os
import shlex
import signal
import sys
import threading
import time
from json.encoder import encode_basestring_ascii as _string  # json.dumps's own, in C
from typing import Any, Optional

import dxfilter
from dxfilter._native import DXCONV_OK


# input_mtime_ns, the input's modification time as it was converted, and
# conversion, what the output was made as, are last: the entries of
# documents never read leave them out.
MANIFEST_KEYS = ["path", "output", "result", "variant", "bytes_in", "bytes_out", "seconds", "message",
                 "input_mtime_ns", "conversion"]


def conversion_of(to: str, options: dict[str, Any]) -> str:
    """What an output is made as: the format and the options that change
    its bytes, as dxconv's arguments ("text --layout", "html --charset
    DEC-MCS", "text --stop-every 1": a document whose state runs across a
    paragraph break reads otherwise after a stop).  The others (the
    filter's buffer, what is skipped, the time allowed) leave the bytes as
    they are.  Markdown is "md" by either of its names."""
    words = ["md" if to == "markdown" else to]
    if options.get("layout"):
        words.append("--layout")
    if options.get("stop_every"):
        words += ["--stop-every", str(options["stop_every"])]
    if options.get("charset") not in (None, "IBM437"):  # IBM437 is the default
        words += ["--charset", str(options["charset"])]
    if options.get("filter") is not None:
        words += ["--filter", os.fspath(options["filter"])]
    return shlex.join(words)


def manifest_line(*values: object) -> str:
    """A document's manifest entry, given its values in MANIFEST_KEYS'
    order: one JSON object on a line of its own."""
    return json.dumps(dict(zip(MANIFEST_KEYS, values))) + "\n"


def job_paths(rel: str, settings: dict[str, Any]) -> tuple[str, str, str]:
    """The input, the output and the output relative to DST of the document
    `rel` (its path relative to SRC, parts joined by "/"): settings["src"]
    and settings["dst"] are SRC and DST as prefixes, settings["ext"] the
    format's extension."""
    out_rel = os.path.splitext(rel)[0] + settings["ext"]
    return settings["src"] + rel, settings["dst"] + out_rel, out_rel


def serve(request: dict, converters: dict, out) -> None:
    to = request["to"]
    options = request.get("options", {})
    key = json.dumps(options, sort_keys=True)
    converter = converters.get(key)
    if converter is None:
        converter = converters[key] = dxfilter.Converter(**options)
    # Each document costs its conversion and little more: the library is
    # called directly, not through Converter.convert_file and last_variant,
    # and the entry is written out as _entry writes it (a tenth of a
    # document's time went to these wrappers and to json.dumps).
    lib, handle = dxfilter._lib, converter._live()
    convert, variant_of = lib.dxconv_convert_file, lib.dxconv_last_variant
    to_name = to.encode()
    conversion = conversion_of(to, options)
    fsencode, stat, clock = os.fsencode, os.stat, time.perf_counter
    # A joined cluster's batch made this file in DST for its run, and removes
    # it as it ends: once it is gone (the batch stopped, or lost its
    # scheduler, which leaves the tasks running here), nothing more is
    # written into DST, where another run may be at work.
    seen = request.get("seen")
    # The paths are made here, each as its document comes, rather than sent:
    # a request of a thousand documents is then one string to read, and the
    # first is converted at once.
    for i, rel in enumerate(request["names"].split("\0")):
        src, dst, out_rel = job_paths(rel, request)
        _writing[0] = dst
        start = clock()
        bytes_in = bytes_out = 0
        mtime_ns = message = None
        try:
            if seen is not None and not os.path.exists(seen):
                raise dxfilter.DxError(f"{src}: not converted: the batch's run has ended ({seen} is gone)", "input", src)
            st = stat(src)
            bytes_in, mtime_ns = st.st_size, st.st_mtime_ns
            status = convert(handle, fsencode(src), fsencode(dst), to_name)
            if status != DXCONV_OK:
                raise converter._error(status, src)
            bytes_out = stat(dst).st_size
            result = "ok"
            if bytes_in > dxfilter._FILTER_READ_LIMIT:
                # Converted as far as the filter reads, the output kept, and
                # not converted whole: as dxconv has it, a failure.
                dxfilter._check_read_whole(src, bytes_in, src)
        except (dxfilter.DxError, OSError) as e:
            # Not DX (skip_not_dx): left alone, as dxconv -r leaves it.
            result = "skipped" if isinstance(e, dxfilter.DxError) and e.kind == "not_dx" else "failed"
            message = str(e) if isinstance(e, dxfilter.DxError) else f"{src}: {e.strerror}"
        seconds = round(clock() - start, 6)
        variant = variant_of(handle).decode(errors="replace")
        line = _entry(rel, out_rel, result, variant, bytes_in, bytes_out, seconds, message, mtime_ns, conversion)
        _writing[0] = None
        out.write(f"{i} {result}\t{line}")
        out.flush()


def _entry(path: str, output: str, result: str, variant: str, bytes_in: int, bytes_out: int, seconds: float,
           message: Optional[str], mtime_ns: Optional[int], conversion: str) -> str:
    """manifest_line of a converted document's values, of these types, in
    the same bytes, as json.dumps would write them: a third of its time."""
    return (f'{{"path": {_string(path)}, "output": {_string(output)}, "result": {_string(result)}, '
            f'"variant": {_string(variant)}, "bytes_in": {bytes_in}, "bytes_out": {bytes_out}, '
            f'"seconds": {float.__repr__(seconds)}, "message": {"null" if message is None else _string(message)}, '
            f'"input_mtime_ns": {"null" if mtime_ns is None else mtime_ns}, "conversion": {_string(conversion)}}}\n')


_writing: list = [None]  # the output being converted, for _end_with_the_worker


def _end_with_the_worker(worker: int) -> None:
    """Ends this process once its worker is gone (killed, or closed while a
    document held this process): nobody would read what it converts, and a
    document that hangs would hold it forever.  It would otherwise end only
    when it next reads its input and finds it closed."""
    while os.getppid() == worker:
        time.sleep(0.5)
    dst = _writing[0]
    if dst is not None:  # what the worker would have removed
        from dxfilter._worker import _remove_temporary

        _remove_temporary(dst, os.getpid())
    os._exit(1)


def run(requests, out, worker: int) -> int:
    """Serves the requests read from `requests` until it ends, for the
    worker of process id `worker`."""
    # This process ends when its worker closes its input, also on Ctrl-C
    # or a closed terminal, which reach it with the rest of the process group.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    threading.Thread(target=_end_with_the_worker, args=(worker,), daemon=True).start()
    converters: dict = {}
    for line in requests:
        if line.strip():
            serve(json.loads(line), converters, out)
    return 0


def main() -> int:
    # The worker's process id comes from the worker: one that died before
    # this line would otherwise be taken for the process this one now has
    # as its parent.
    worker = int(sys.argv[1]) if len(sys.argv) > 1 else os.getppid()
    return run(sys.stdin, sys.stdout, worker)


if __name__ == "__main__":
    sys.exit(main())
