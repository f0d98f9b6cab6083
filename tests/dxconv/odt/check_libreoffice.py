"""LibreOffice's verdict on dxconv's OpenDocument and RTF output.

Every example and two fixtures go to .odt, .fodt and .rtf; one headless
LibreOffice (its own profile) per target format turns all of them into
text, DOCX and PDF.  Then:
  - LibreOffice's text equals dxconv's text output, normalised only where
    LibreOffice's text export legitimately differs: it starts with a BOM,
    and it has no form feed, since a page break is a paragraph property in
    OpenDocument (the part of a paragraph after a break is a paragraph of
    its own); of the RTF, it is the document's paragraphs, a line each;
  - in the DOCX, every paragraph has the document's alignment, line
    spacing, indents and tab stops (types and positions, in twips from the margin; from
    OpenDocument, LibreOffice drops a stop that lies left of the
    paragraph's left indent), and its bold, its underlined and its
    superscript and subscript characters are exactly the document's;
  - every PDF is a PDF, with a page more for every page break, and the
    README's PDF/A recipe gives PDF/A-2.
What the document holds comes from dxconv's call trace of it.

Usage: check_libreoffice.py DXCONV MKEXAMPLE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from check_documents import character, documents, run, trace_calls  # noqa: E402

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
# The attributes of SoCommand(8, a, on, 0), and the alignments of
# SoCommand(12, a, 0, 0), as the DOCX names them.
ATTRIBUTES = {2: "bold", 4: "under", 10: "sup", 11: "sub"}
ALIGNMENTS = {1: "left", 3: "center", 4: "justify"}


def expected_paragraphs(trace, rtf=False):
    """The paragraphs of a call trace as OpenDocument has them: text, the
    bold, underline and raised (superscript ^, subscript _) flag of each
    character, alignment, indents, tab stops and whether a page break comes
    before it.  With rtf, as LibreOffice reads
    the RTF: there a paragraph that holds nothing but page breaks
    (`\\page\\par`) stays, empty, before the break."""
    state = {"bold": False, "under": False, "sup": False, "sub": False, "align": 1, "spacing": None,
             "left": 0, "right": 0, "first": 0, "tabs": [], "pending": None}
    paragraphs, page = [], False

    def new_part():
        return {"text": "", "bold": "", "under": "", "raised": ""}

    part = new_part()
    pieces = []  # parts of the paragraph open, split at page breaks

    def close():
        # The bridge's rule: each part before a page break is a paragraph
        # when it holds something or a page break comes before it too; the
        # last part when it holds something or is the only one.
        nonlocal page, pieces, part
        pieces.append(part)
        # OpenDocument measures stops from the left indent, and LibreOffice
        # drops one that would lie left of it (a negative position) when it
        # reads; RTF measures them from the margin, and keeps them all.
        layout = (ALIGNMENTS.get(state["align"], "left"), state["spacing"],
                  state["left"], state["right"], state["first"],
                  tuple(t for t in state["tabs"] if rtf or t[1] >= state["left"]))
        if rtf and len(pieces) > 1 and not any(p["text"] for p in pieces):
            paragraphs.append(dict(new_part(), layout=layout, page=page))
            page = True
            pieces, part = [], new_part()
            return
        for i, p in enumerate(pieces):
            if i < len(pieces) - 1:
                if p["text"] or page:
                    paragraphs.append(dict(p, layout=layout, page=page))
                page = True
            elif p["text"] or len(pieces) == 1:
                paragraphs.append(dict(p, layout=layout, page=page))
                page = False
        pieces, part = [], new_part()

    def put(ch):
        part["text"] += ch
        part["bold"] += "b" if state["bold"] else "."
        part["under"] += "u" if state["under"] else "."
        part["raised"] += "^" if state["sup"] else "_" if state["sub"] else "."

    for name, args in trace_calls(trace):
        if name == "SoChar":
            put(character(args[0]))
        elif name == "SoSpecial":
            if args[0] == 1:
                put("\t")
            elif args[0] == 4:
                put("\n")
            elif args[0] == 6:
                pieces.append(part)
                part = new_part()
        elif name == "SoSpacing" and args[0] == 3:
            state["spacing"] = args[1]
        elif name == "SoTabStop" and state["pending"] is not None:
            state["pending"].append((args[0], args[3]))
        elif name == "SoCommand":
            c, a, b, d = args
            if c == 8 and a in ATTRIBUTES:
                state[ATTRIBUTES[a]] = bool(b)
            elif c == 12:
                state["align"] = a
            elif c == 13:
                state["left"], state["right"], state["first"] = a, b, d
            elif c == 21:
                state["pending"] = []
            elif c == 23 and state["pending"] is not None:
                state["tabs"], state["pending"] = state["pending"], None
        elif name == "SoBreak":
            if args[0] == 1:
                close()
            elif part["text"] or pieces:
                close()
    return paragraphs


def docx_paragraphs(path):
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("word/document.xml"))
    result = []
    page_next = False
    for p in root.iter(W + "p"):
        text = bold = under = raised = ""
        for r in p.iter(W + "r"):
            rpr = r.find(W + "rPr")
            b = rpr is not None and rpr.find(W + "b") is not None and \
                rpr.find(W + "b").get(W + "val", "true") not in ("0", "false")
            u = rpr is not None and rpr.find(W + "u") is not None and \
                rpr.find(W + "u").get(W + "val", "single") != "none"
            v = rpr.find(W + "vertAlign") if rpr is not None else None
            v = {"superscript": "^", "subscript": "_"}.get(v.get(W + "val") if v is not None else "", ".")
            for e in r:
                t = e.text or "" if e.tag == W + "t" else "\t" if e.tag == W + "tab" else \
                    "\n" if e.tag == W + "br" and e.get(W + "type") != "page" else ""
                text += t
                bold += ("b" if b else ".") * len(t)
                under += ("u" if u else ".") * len(t)
                raised += v * len(t)
        ppr = p.find(W + "pPr")
        ind = ppr.find(W + "ind") if ppr is not None else None
        get = lambda k: int(ind.get(W + k, 0)) if ind is not None else 0
        left = get("start") or get("left")
        right = get("end") or get("right")
        first = left + get("firstLine") - get("hanging")
        tabs = []
        if ppr is not None and ppr.find(W + "tabs") is not None:
            kinds = {"start": 1, "left": 1, "end": 2, "right": 2, "decimal": 4}
            for t in ppr.find(W + "tabs"):
                if t.get(W + "val") == "clear":  # takes away a stop of the paragraph style
                    continue
                tabs.append((kinds.get(t.get(W + "val"), 0), int(t.get(W + "pos"))))
        # LibreOffice ends the paragraph before a page break with the break.
        page = ppr is not None and ppr.find(W + "pageBreakBefore") is not None or page_next
        page_next = any(b.get(W + "type") == "page" for b in p.iter(W + "br"))
        jc = ppr.find(W + "jc") if ppr is not None else None
        align = "left" if jc is None else {"start": "left", "both": "justify"}.get(jc.get(W + "val"), jc.get(W + "val"))
        # The line spacing in twips: exact from OpenDocument, at least that
        # from RTF.
        sp = ppr.find(W + "spacing") if ppr is not None else None
        spacing = int(sp.get(W + "line")) if sp is not None and sp.get(W + "line") else None
        result.append({"text": text, "bold": bold, "under": under, "raised": raised,
                       "layout": (align, spacing, left, right, first, tuple(tabs)), "page": page})
    return result


def normalised_text(text):
    text = re.sub(r"(^|\n)\f+", r"\1", text)
    return text.replace("\f\n", "\n").replace("\f", "\n")


def main():
    dxconv, mkexample = sys.argv[1], sys.argv[2]
    soffice = shutil.which("soffice")
    if not soffice:
        print("soffice (LibreOffice) is not installed: the LibreOffice check of the OpenDocument output is skipped")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as work:
        docs = documents(work, mkexample)
        src = os.path.join(work, "src")
        os.mkdir(src)
        for name, path in docs.items():
            run(dxconv, "-t", "odt", "-o", os.path.join(src, name + ".odt"), path)
            # A name of its own: converted into the same directory, a.fodt
            # and a.odt would both become a.txt.
            run(dxconv, "-t", "fodt", "-o", os.path.join(src, name + "-flat.fodt"), path)
            run(dxconv, "-t", "rtf", "-o", os.path.join(src, name + "-rtf.rtf"), path)
        inputs = sorted(os.path.join(src, f) for f in os.listdir(src))
        profile = "file://" + os.path.join(work, "profile")
        outs = {}
        pdfa = 'pdf:writer_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"2"}}'
        for target, filt, files in (("txt", "txt:Text (encoded):UTF8", inputs),
                                    ("docx", "docx:MS Word 2007 XML", inputs),
                                    ("pdf", "pdf:writer_pdf_Export", inputs),
                                    ("pdfa", pdfa, [f for f in inputs if f.endswith(".odt")])):
            outs[target] = os.path.join(work, target)
            subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless", "--norestore",
                            "--convert-to", filt, "--outdir", outs[target]] + files,
                           check=True, capture_output=True, timeout=600)
        for name, path in docs.items():
            odf_text = normalised_text(run(dxconv, "-t", "text", path).stdout.decode())
            trace = run(dxconv, "-t", "trace", path).stdout.decode()
            odf = expected_paragraphs(trace)
            rtf = expected_paragraphs(trace, rtf=True)
            pages = 1 + sum(p["page"] for p in odf)
            for stem, want, want_text in ((name, odf, odf_text), (name + "-flat", odf, odf_text),
                                          (name + "-rtf", rtf, "".join(p["text"] + "\n" for p in rtf))):
                def fail(msg):
                    failures.append(f"{stem}: {msg}")
                txt = os.path.join(outs["txt"], stem + ".txt")
                if not os.path.exists(txt):
                    fail("LibreOffice made no text")
                else:
                    got = open(txt, encoding="utf-8").read().removeprefix("\ufeff").replace("\r\n", "\n")
                    if got != want_text:
                        fail(f"text differs:\n--- LibreOffice\n{got!r}\n--- dxconv\n{want_text!r}")
                docx = os.path.join(outs["docx"], stem + ".docx")
                if not os.path.exists(docx):
                    fail("LibreOffice made no DOCX")
                else:
                    got = docx_paragraphs(docx)
                    if len(got) != len(want):
                        fail(f"{len(got)} paragraphs in the DOCX, {len(want)} in the document")
                    for i, (g, w) in enumerate(zip(got, want)):
                        for key in ("text", "bold", "under", "raised", "layout", "page"):
                            if g[key] != w[key]:
                                fail(f"DOCX paragraph {i} {key}: {g[key]!r}, the document has {w[key]!r}")
                pdf = os.path.join(outs["pdf"], stem + ".pdf")
                data = open(pdf, "rb").read() if os.path.exists(pdf) else b""
                got_pages = len(re.findall(rb"/Type\s*/Page(?![s\w])", data))
                if not data.startswith(b"%PDF"):
                    fail("LibreOffice made no PDF")
                elif got_pages != pages:
                    fail(f"the PDF has {got_pages} pages, the document {pages}")
            # The README's PDF/A recipe gives PDF/A-2.
            pdf = os.path.join(outs["pdfa"], name + ".pdf")
            data = open(pdf, "rb").read() if os.path.exists(pdf) else b""
            if not re.search(rb"pdfaid:part(>|=\")2", data):
                failures.append(f"{name}: the PDF/A recipe made no PDF/A-2")
        print(f"LibreOffice read {len(docs)} documents as .odt, .fodt and .rtf into text, DOCX and PDF, and PDF/A")
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
