"""What the checks with real readers (LibreOffice, Chromium) share: the
documents they give them (every example, and the two fixtures made from
their sources), and the reading of dxconv's call trace."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def documents(work, mkexample, columns="columns.dx"):
    """Name to path: the examples where they are, the fixtures made in
    `work`, the columns fixture under the file name `columns`."""
    docs = {}
    for f in sorted(os.listdir(os.path.join(ROOT, "examples"))):
        if f.endswith(".dx"):
            docs[f[:-3]] = os.path.join(ROOT, "examples", f)
    # A hanging indent, justification, spacing, every attribute, the three
    # kinds of tab stop and a page break inside a paragraph.
    docs["layout"] = os.path.join(work, "layout.dx")
    # Raised text before tab stops, a line that fills the page with bold
    # words, and text that looks like markup.
    docs["columns"] = os.path.join(work, columns)
    for name, source in (("layout", "tests/dxconv/odt/layout.dxs"), ("columns", "tests/dxconv/html/columns.dxs")):
        subprocess.run([mkexample, os.path.join(ROOT, source), docs[name]], check=True, capture_output=True)
    return docs


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


# What the default character set gives the codes below 0x20 that the
# filter can send: the code page's graphic characters.
GRAPHICS = {0x04: "\u2666", 0x14: "\u00b6", 0x16: "\u25ac", 0x18: "\u2191", 0x19: "\u2193",
            0x1A: "\u2192", 0x1B: "\u2190"}


def character(code):
    """The character of SoChar(code) in the default character set."""
    if code < 0x80:
        return GRAPHICS.get(code, chr(code))
    return bytes([code]).decode("cp437") if code < 0x100 else "\ufffd"


def trace_calls(trace):
    """Each call of a trace: its name and its arguments, as numbers."""
    for line in trace.splitlines():
        m = re.match(r"(\w+)\(([^)]*)\)", line)
        yield m.group(1), [int(a, 0) for a in m.group(2).split(", ") if a]
