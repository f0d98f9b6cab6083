"""The documents that the checks with real readers (LibreOffice, Chromium)
give them: every example, and the two fixtures made from their sources."""
import os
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
