"""Chromium's verdict on dxconv's HTML output.

Every example and two fixtures go to HTML, which a headless Chromium (its
own profile) lays out and prints.  A script put after the page's own body
reads what the browser made of it: each character's place, its computed
weight, decoration and vertical alignment, the elements and the title.
Then:
  - the words of the page are the words of dxconv's text output, in order;
  - every character is bold, underlined, a superscript or a subscript
    exactly where the document's call trace says so;
  - no character stands past the page's 79 columns, and the page is the
    grid the DX ruler sets: in a paragraph at the document's default pitch
    each character stands at the column the laid-out text (`-t text
    --layout`) puts it in, within a hundredth of a column (in a centred
    paragraph, where the laid-out text rounds to whole columns and the
    browser centres to the pixel in a page 2 px wider than 79 columns,
    within six tenths; the first column only of each line of a justified
    one, whose spaces the browser stretches), and each line breaks where
    the laid-out text's does.  At another pitch the paragraph is the same
    grid in a smaller or larger font, so its lines wrap elsewhere on the
    page, and only its text and attributes are checked;
  - text that looks like markup reads as text: the page holds no element
    but paragraphs, line and page breaks and the four attributes, no script
    of the document runs, and the title is the file's name, whatever it is;
  - printed to PDF, the page has a page more for every page break.

Usage: check_chromium.py DXCONV MKEXAMPLE
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from check_documents import character, documents, run, trace_calls  # noqa: E402

# Read after the page's own content, once the browser has laid it out.
PROBE = r"""
(function () {
  const main = document.querySelector("main");
  const width = (parent) => {  // a column of the parent's font, in pixels
    const s = document.createElement("span");
    s.textContent = "0".repeat(100);
    s.style.whiteSpace = "pre";
    parent.appendChild(s);
    const w = s.getBoundingClientRect().width / 100;
    s.remove();
    return w;
  };
  const box = main.getBoundingClientRect(), style = getComputedStyle(main);
  const left = box.left + parseFloat(style.paddingLeft);
  const column = width(main);
  const out = {title: document.title, ran: typeof window.dxRan !== "undefined",
               elements: [...new Set([...main.querySelectorAll("*")].map(e => e.localName))],
               scripts: document.scripts.length, paragraphs: []};
  for (const block of main.querySelectorAll(":scope > p")) {
    const own = width(block);
    const chars = [];
    const walk = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const a = {b: false, u: false, sup: false, sub: false};
      for (let e = n.parentElement; e !== main; e = e.parentElement) {
        const s = getComputedStyle(e);
        a.b = a.b || parseInt(s.fontWeight) >= 600;
        a.u = a.u || s.textDecorationLine.includes("underline");
        a.sup = a.sup || s.verticalAlign === "super";
        a.sub = a.sub || s.verticalAlign === "sub";
      }
      for (let i = 0; i < n.data.length; i++) {
        if (/\s/.test(n.data[i])) continue;
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const rect = r.getClientRects()[0];
        chars.push([n.data[i], (rect.left - left) / own, (a.b ? "b" : "") + (a.u ? "u" : "") +
                    (a.sup ? "^" : "") + (a.sub ? "_" : ""), (rect.right - left) / column]);
      }
    }
    out.paragraphs.push({text: block.innerText, align: getComputedStyle(block).textAlign,
                     pitch: Math.abs(own - column) < 0.001 * column, chars: chars});
  }
  const pre = document.createElement("pre");
  pre.id = "dx-probe";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
"""

ATTRIBUTES = {2: "b", 4: "u", 10: "^", 11: "_"}


def trace_characters(trace):
    """The visible characters of a call trace in order, each with its
    attributes as the probe writes them ("bu^_"), and the page breaks."""
    on, chars, pages = set(), [], 0
    for name, args in trace_calls(trace):
        if name == "SoChar":
            ch = character(args[0])
            if not ch.isspace():
                chars.append((ch, "".join(k for k in "bu^_" if k in on)))
        elif name == "SoCommand" and args[0] == 8 and args[1] in ATTRIBUTES:
            (on.add if args[2] else on.discard)(ATTRIBUTES[args[1]])
        elif name == "SoSpecial" and args[0] == 6:
            pages += 1
    return chars, pages


def laid_out_lines(text):
    """The lines of the laid-out text that hold something: the non-space
    characters of each, with their columns."""
    lines = []
    for line in text.replace("\f", "\n").split("\n"):
        cells = [(c, col) for col, c in enumerate(line) if not c.isspace()]
        if cells:
            lines.append(cells)
    return lines


def browser_lines(chars):
    """A paragraph's characters cut into the lines the browser made: a line
    begins where a character stands left of the one before."""
    lines, last = [], None
    for ch, col, *_ in chars:
        if last is None or col < last - 0.5:
            lines.append([])
        lines[-1].append((ch, col))
        last = col
    return lines


def chromium_args(chromium, profile):
    # A container's /dev/shm may be too small for Chromium: it uses /tmp.
    args = [chromium, "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
            "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium will not start its sandbox as root
    return args


def check(name, path, dxconv, chromium, work, fail):
    page = os.path.join(work, os.path.basename(path)[:-3] + ".html")
    run(dxconv, "-t", "html", "-o", page, path)
    want_chars, want_pages = trace_characters(run(dxconv, "-t", "trace", path).stdout.decode())
    want_text = run(dxconv, "-t", "text", path).stdout.decode()
    layout = laid_out_lines(run(dxconv, "-t", "text", "--layout", path).stdout.decode())
    profile = os.path.join(work, "profile")

    # The probe goes where the page's body ends, so that it runs once the
    # page is parsed; an element left open would swallow it and fail.
    source = open(page, encoding="utf-8").read()
    end = source.rindex("</body>")
    probed = os.path.join(work, "probed.html")
    with open(probed, "w", encoding="utf-8") as f:
        f.write(source[:end] + "<script>" + PROBE + "</script>\n" + source[end:])
    dom = subprocess.run(chromium_args(chromium, profile) + ["--dump-dom", "file://" + probed],
                         check=True, capture_output=True, timeout=120).stdout.decode()
    m = re.search(r'<pre id="dx-probe">(.*?)</pre>', dom, re.S)
    if not m:
        fail("the probe after the page's body did not run")
        return
    got = json.loads(html.unescape(m.group(1)))

    paragraphs = got["paragraphs"]
    words = " ".join(b["text"] for b in paragraphs).split()
    if words != want_text.split():
        fail(f"the browser shows {' '.join(words)!r}, the text output is {' '.join(want_text.split())!r}")

    shown = [(ch, a) for b in paragraphs for ch, _, a, _ in b["chars"]]
    if shown != want_chars:
        diff = next((i for i, (g, w) in enumerate(zip(shown, want_chars)) if g != w), min(len(shown), len(want_chars)))
        fail(f"character {diff}: the browser shows {shown[diff:diff + 8]}, the trace has {want_chars[diff:diff + 8]}"
             " (character, and b bold, u underline, ^ superscript, _ subscript)")

    outside = [ch for b in paragraphs for ch, _, _, end in b["chars"] if end > 79.25]
    if outside:
        fail(f"{''.join(outside)!r} stands past the page's 79 columns")

    at = 0
    for b in paragraphs:
        if not b["pitch"]:
            continue
        for line in browser_lines(b["chars"]):
            text = "".join(ch for ch, _ in line)
            found = next((i for i in range(at, len(layout)) if "".join(c for c, _ in layout[i]) == text), None)
            if found is None:
                fail(f"the browser's line {text!r} is no line of the laid-out text")
                continue
            at = found + 1
            cells = line[:1] if b["align"] == "justify" else line
            slack = 0.61 if b["align"] == "center" else 0.01
            for (ch, col), (_, want) in zip(cells, layout[found]):
                if abs(col - want) > slack:
                    fail(f"{ch!r} of {text!r} stands at column {col:.2f}, the laid-out text has it at {want}")
                    break

    if got["ran"] or got["scripts"] != 1:
        fail("a script of the document ran")
    stray = set(got["elements"]) - {"p", "b", "u", "sup", "sub", "br", "hr"}
    if stray:
        fail(f"elements the document's text made: {sorted(stray)}")
    if got["title"] != os.path.basename(path):
        fail(f"the title is {got['title']!r}, the file is {os.path.basename(path)!r}")

    pdf = os.path.join(work, "page.pdf")
    subprocess.run(chromium_args(chromium, profile) + ["--no-pdf-header-footer", "--print-to-pdf=" + pdf,
                                                        "file://" + page],
                   check=True, capture_output=True, timeout=120)
    data = open(pdf, "rb").read() if os.path.exists(pdf) else b""
    pages = len(re.findall(rb"/Type\s*/Page(?![s\w])", data))
    if not data.startswith(b"%PDF"):
        fail("Chromium printed no PDF")
    elif pages != 1 + want_pages:
        fail(f"printed, the page has {pages} pages, the document {1 + want_pages}")
    os.remove(pdf)


def main():
    dxconv, mkexample = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed: the browser check of the HTML output is skipped")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # The columns fixture under a name that is markup too, for the title.
        docs = documents(work, mkexample, columns="<b>Columns & \"x\" <i>.dx")
        for name, path in docs.items():
            check(name, path, dxconv, chromium, work, lambda msg, name=name: failures.append(f"{name}: {msg}"))
        print(f"Chromium laid out and printed the HTML of {len(docs)} documents")
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
