"""The conversion process of a batch worker: converts the documents it is
given, in order, and reports each on a line of its own.

Each line on standard input is a request, {"to": FORMAT, "options": {...},
"jobs": [[src, dst], ...]}; for each job it writes one JSON line with the
job's index and outcome.  It serves requests until its input ends, so one
process serves all the tasks of a worker thread.  A document that crashes
or hangs it takes down this process only: the worker sees which document
that was, since results come in order, and goes on in a fresh one.
"""

from __future__ import annotations

import json
import os
import sys
import time

import dxfilter


def serve(request: dict, converters: dict, out) -> None:
    to = request["to"]
    options = request.get("options", {})
    key = json.dumps(options, sort_keys=True)
    converter = converters.get(key)
    if converter is None:
        converter = converters[key] = dxfilter.Converter(**options)
    for i, (src, dst) in enumerate(request["jobs"]):
        start = time.perf_counter()
        entry: dict[str, object] = {"i": i, "bytes_in": 0, "bytes_out": 0}
        try:
            entry["bytes_in"] = os.stat(src).st_size
            converter.convert_file(src, dst, to)
            entry["bytes_out"] = os.stat(dst).st_size
            entry["result"] = "ok"
            entry["message"] = None
        except (dxfilter.DxError, OSError) as e:
            entry["result"] = "failed"
            entry["message"] = str(e) if isinstance(e, dxfilter.DxError) else f"{src}: {e.strerror}"
        entry["variant"] = converter.last_variant
        entry["seconds"] = round(time.perf_counter() - start, 6)
        out.write(json.dumps(entry) + "\n")
        out.flush()


def main() -> int:
    converters: dict = {}
    for line in sys.stdin:
        if line.strip():
            serve(json.loads(line), converters, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
