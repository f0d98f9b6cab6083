#!/usr/bin/env bash
# Where a stop and resume in a fresh record spends its instructions: the read
# with a stop at every paragraph, resumed in a fresh record, against the
# straight read of the same document, both under valgrind's callgrind, per
# resume (one stop, one resume).  First by where the instructions run (the
# filter, the host layer, the C library, the benchmark's host file, the
# output routines), then the host calls a resume makes, which the documented
# sequence fixes, with their number and cost each.
#   bench/resume_instructions.sh BIN_DIR [SIZE]   (SIZE: documents, default 1M)
title="stop and resume in a fresh record: instructions per resume"
source "$(dirname "$0")/callgrind_setup.sh"

# profile BENCHMARK FUNCTION OUT: one iteration of BENCHMARK, counting only
# FUNCTION and what it calls; OUT.self (self costs), OUT.calls (callgrind's
# own file, whose calls= lines give every call's number and inclusive cost)
# and OUT.label (the benchmark's own line).
profile() {
  valgrind --tool=callgrind --callgrind-out-file="$3.calls" --toggle-collect="*$2*" \
    "$bin/dxbench" --doc-size="$size" --resume-size="$size" --no-linear \
    --benchmark_filter="^$1\$" --benchmark_min_time=0 >"$3.label" 2>/dev/null
  callgrind_annotate --threshold=100 "$3.calls" >"$3.self"
}

for doc in dx31_plain dx30_plain dx31_dense dx30_dense; do
  profile "resume/$doc/$name/straight" ReadStraight "$work/straight"
  profile "resume/$doc/$name/stop_every_paragraph" ReadWithStops "$work/fresh"
  stops=$(grep -o '[0-9]* paragraphs' "$work/fresh.label" | head -1 | cut -d' ' -f1)
  awk -v doc="$doc" -v stops="$stops" '
    function cost(s) { gsub(",", "", s); return s + 0 }
    # Self costs: where the instructions run.
    FILENAME ~ /self$/ && /^ *[0-9,]+ \(/ {
      run = FILENAME ~ /straight/ ? "s" : "f"
      c = cost($1)
      if ($0 ~ /PROGRAM TOTALS/) { total[run] += c; next }
      if ($0 ~ /libdxfilter\.so\]/) { w = "the filter"; fn = $0; sub(/^[^?]*\?\?\?:/, "", fn); gsub(/\(anonymous namespace\)::/, "", fn); sub(/\(.*$/, "", fn); sub(/ \[.*$/, "", fn); sub(/^[^<]* /, "", fn); own[run, fn] += c; fns[fn] = 1 }
      else if ($0 ~ /libdxhost\.so\]/ || $0 ~ /tls_get_addr/) w = "host layer (native memory, option store)"
      else if ($0 ~ /mem(move|cpy)/) w = "C library: memcpy (host reads, save block)"
      else if ($0 ~ /memset/) w = "C library: memset (the new record zeroed)"
      else if ($0 ~ /malloc\.c/) w = "C library: malloc and free (stream, buffer)"
      else if ($0 ~ /strcpy/) w = "C library: strcpy (the variant name)"
      else if ($0 ~ /\?\?\?:dxbench::Mem/) w = "benchmark host file (MemFile routines)"
      else if ($0 ~ /libdxbenchsink\.so\]/) w = "output routines (counting)"
      else w = "benchmark host loop (record, stream, registration)"
      where[run, w] += c; kinds[w] = 1
      next
    }
    # Every call: "cfn=(id) name" names the routine called (the name only
    # the first time), "calls=N ..." counts the calls and the next line ends
    # with their inclusive cost.
    FILENAME ~ /calls$/ {
      run = FILENAME ~ /straight/ ? "s" : "f"
      if ($0 ~ /^c?fn=\(/) {
        id = $0; sub(/^c?fn=\(/, "", id); sub(/\).*$/, "", id)
        nm = $0; if (sub(/^c?fn=\([0-9]+\) /, "", nm)) names[id] = nm
        if ($0 ~ /^cfn=/) callee = names[id]
        next
      }
      if ($0 ~ /^calls=/) { k = $0; sub(/^calls=/, "", k); sub(/ .*$/, "", k); pending = k + 0; next }
      if (pending) {
        fn = ""
        if (callee ~ /^dxbench::MemRead\(/) fn = "file read (2048 bytes copied)"
        else if (callee ~ /^dxbench::MemSeek64\(/) fn = "file seek, 64-bit"
        else if (callee ~ /^dxbench::MemSeek\(/) fn = "file seek"
        else if (callee ~ /^dxbench::MemTell64\(/) fn = "file tell, 64-bit"
        else if (callee ~ /^dxbench::MemTell\(/) fn = "file tell"
        else if (callee ~ /^dxbench::MemInfo\(/) fn = "file information query"
        else if (callee ~ /^SYSNative/ || callee == "UTGetGlobalOption") fn = callee
        else if (callee == "malloc") fn = "malloc (the stream and its buffer)"
        else if (callee == "free") fn = "free"
        else if (callee ~ /^DxBench[A-Za-z]*$/) fn = "output routines (all eight)"
        if (fn != "") { incl[run, fn] += cost($NF); ncalls[run, fn] += pending; hostfns[fn] = 1 }
        pending = 0
      }
      next
    }
    END {
      per = stops > 0 ? stops : 1
      printf "  %s, %d stops: %.0f instructions per resume (%.0f straight, %.0f with stops)\n", \
        doc, stops, (total["f"] - total["s"]) / per, total["s"], total["f"]
      n = 0
      for (w in kinds) order[++n] = w
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
        if (where["f", order[j]] - where["s", order[j]] > where["f", order[i]] - where["s", order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      printf "    where they run:\n"
      for (i = 1; i <= n; i++) {
        d = (where["f", order[i]] - where["s", order[i]]) / per
        if (d >= 1 || d <= -1) printf "      %-52s %7.0f\n", order[i], d
      }
      printf "    the filter'"'"'s own, by function:\n"
      n = 0
      for (fn in fns) { d = (own["f", fn] - own["s", fn]) / per; if (d >= 10 || d <= -10) { forder[++n] = fn; fd[fn] = d } }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (fd[forder[j]] > fd[forder[i]]) { t = forder[i]; forder[i] = forder[j]; forder[j] = t }
      for (i = 1; i <= n; i++) printf "        %-50s %7.0f\n", forder[i], fd[forder[i]]
      printf "    host calls (calls per resume, instructions each, per resume):\n"
      nh = split("file read (2048 bytes copied)|file seek|file seek, 64-bit|file tell|file tell, 64-bit|file information query|SYSNativeAlloc|SYSNativeLock|SYSNativeUnlock|SYSNativeFree|UTGetGlobalOption|malloc (the stream and its buffer)|free", hlist, "|")
      for (i = 1; i <= nh; i++) {
        fn = hlist[i]
        c = (ncalls["f", fn] - ncalls["s", fn]) / per
        d = (incl["f", fn] - incl["s", fn]) / per
        if (c >= 0.005) printf "      %-40s %5.2f x %5.0f = %6.0f\n", fn, c, d / c, d
      }
      # Callgrind counts the calls into a routine of two instructions
      # unreliably; their instructions are exact.
      fn = "output routines (all eight)"
      printf "      %-40s               %6.0f\n", "output routines sent again", (incl["f", fn] - incl["s", fn]) / per
    }' "$work/straight.self" "$work/fresh.self" "$work/straight.calls" "$work/fresh.calls"
done
