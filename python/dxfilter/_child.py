"""The conversion process of a batch task: converts the documents it is
given, in order, and reports each on a line of its own.

It reads one JSON line from standard input, {"to": FORMAT, "options": {...},
"jobs": [[src, dst], ...]}, and writes for each job one JSON line with its
index and outcome.  A document that crashes or hangs it takes down this
process only; the task that started it sees which document that was, since
results come in order, and goes on in a fresh one.
"""

from __future__ import annotations

import json
import os
import sys
import time

import dxfilter


def main() -> int:
    request = json.loads(sys.stdin.readline())
    to = request["to"]
    converter = dxfilter.Converter(**request.get("options", {}))
    out = sys.stdout
    for i, (src, dst) in enumerate(request["jobs"]):
        start = time.perf_counter()
        entry: dict[str, object] = {"i": i, "variant": "", "bytes_in": 0, "bytes_out": 0}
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
