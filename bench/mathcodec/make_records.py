#!/usr/bin/env python3
"""Writes one-line record files from delimited tables for the math codec's
fields benchmark.

For every table found under the given folders (CSV, tab-separated, or
UnicodeData.txt with ';', plain files as the benchmark corpus's tables class
holds them), two files go to OUT:
    NAME.jsonl  one JSON object per data row, one a line;
    NAME.xml    one XML element per data row, one a line, between an XML
                declaration with "<rows>" and "</rows>": child elements
                ("<row><k>v</k>...</row>") for the first, third, ...
                table, a self-closing element with attributes
                ('<row k="v" .../>') for the others.
A row's record leaves out every cell that is empty or equal to its column's
most common value, so records of one table come in several shapes. Keys are
the header's names (UnicodeData.txt has none: "c0", "c1", ...; so is named
an empty or repeated one); in XML made into element names. The header is
the first row of the most common field count; rows of another count are
left out. A record left with no cell is "{}" in JSON and
"<row></row>" in XML (a self-closing element needs an attribute). JSON
values that are JSON numbers stand bare, others are strings. NAME is the table's
path below its folder with '/' turned into '_'.

Usage: make_records.py OUT FOLDER...
"""
import collections
import csv
import json
import os
import re
import sys

NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z")
NAME_START = re.compile(r"[A-Za-z_]")
NAME_BAD = re.compile(r"[^A-Za-z0-9_.-]")


def read_table(path):
    """The header and the rows of a table, or None when it is none."""
    base = os.path.basename(path)
    delim = ";" if base == "UnicodeData.txt" else "\t" if base.endswith(".tsv") else ","
    csv.field_size_limit(1 << 30)
    with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
        rows = list(csv.reader(f, delimiter=delim))
    if not rows:
        return None
    # Some tables open with a line of counts: the header is the first row
    # of the most common width.
    width = collections.Counter(len(r) for r in rows).most_common(1)[0][0]
    rows = [r for r in rows if len(r) == width]
    if base == "UnicodeData.txt":
        header = ["c%d" % i for i in range(width)]
    else:
        header, rows = rows[0], rows[1:]
    if width < 2 or not rows:
        return None
    return header, rows


def json_keys(header):
    """The header's keys; "c" and the column number for an empty or a
    repeated one."""
    counts = collections.Counter(header)
    return [k if k and counts[k] == 1 else "c%d" % i for i, k in enumerate(header)]


def xml_names(header):
    """Distinct element names for the header's keys."""
    names, seen = [], set()
    for i, key in enumerate(header):
        name = NAME_BAD.sub("_", key.strip()) or "c%d" % i
        if not NAME_START.match(name):
            name = "_" + name
        while name in seen:
            name += "_%d" % i
        seen.add(name)
        names.append(name)
    return names


def escape(text, attribute):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return text.replace('"', "&quot;") if attribute else text


def kept_cells(header, rows):
    """Per row the (column, value) pairs that are neither empty nor their
    column's most common value."""
    common = []
    for c in range(len(header)):
        counts = collections.Counter(r[c] for r in rows)
        common.append(counts.most_common(1)[0][0])
    for r in rows:
        yield [(c, v) for c, v in enumerate(r) if v != "" and v != common[c]]


def json_line(header, cells):
    parts = []
    for c, v in cells:
        value = v if NUMBER.match(v) else json.dumps(v, ensure_ascii=False)
        parts.append(json.dumps(header[c], ensure_ascii=False) + ": " + value)
    return "{" + ", ".join(parts) + "}"


def xml_line(names, cells, children):
    if not cells:
        return "<row></row>"
    if children:
        return "<row>" + "".join("<%s>%s</%s>" % (names[c], escape(v, False), names[c]) for c, v in cells) + "</row>"
    return "<row" + "".join(' %s="%s"' % (names[c], escape(v, True)) for c, v in cells) + "/>"


def write(path, lines, head="", tail=""):
    with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
        f.write(head)
        for line in lines:
            f.write(line + "\n")
        f.write(tail)


def tables(folders):
    for folder in folders:
        for dirpath, _, files in sorted(os.walk(folder)):
            for name in sorted(files):
                if name.endswith((".csv", ".tsv")) or name == "UnicodeData.txt":
                    path = os.path.join(dirpath, name)
                    yield path, os.path.relpath(path, folder)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    written = 0
    for path, rel in tables(sys.argv[2:]):
        table = read_table(path)
        if table is None:
            continue
        header, rows = table
        cells = list(kept_cells(header, rows))
        name = rel.replace(os.sep, "_")
        keys = json_keys(header)
        write(os.path.join(out, name + ".jsonl"), (json_line(keys, c) for c in cells))
        names = xml_names(header)
        children = written % 2 == 0
        write(os.path.join(out, name + ".xml"), (xml_line(names, c, children) for c in cells),
              '<?xml version="1.0" encoding="UTF-8"?>\n<rows>\n', "</rows>\n")
        written += 1
    print("%d tables written as records to %s" % (written, out))


if __name__ == "__main__":
    main()
