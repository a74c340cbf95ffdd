#!/usr/bin/env python3
"""Writes length-prefixed record streams from real data for the math codec's
tuple benchmarks.

Layout of every record (all numbers little-endian):
    kind    1 byte   what the record holds (see below)
    length  2 bytes  payload bytes that follow
    payload          the record's fields in column order:
                       integer column  4 bytes, two's complement
                       decimal column  8 bytes, IEEE binary64
                       text column     1-byte length, then that many bytes
                                       (cut to 255)

Streams written to OUT (a folder):
    packages.tup  one record of kind 1 per installed package, from
                  `dpkg-query -W`: installed size (integer), priority
                  (1 byte: index in required, important, standard, optional,
                  extra, other), name, version, architecture (texts).
    tables/NAME.tup
                  one stream per CSV or tab-separated table found under the
                  given folders (plain or .gz, those of the benchmark
                  corpus's structured class) whose records take at least
                  16 KiB (smaller blocks stay raw in the math codec), NAME
                  the table's file name; one record of kind 2 per data row.
                  A column is an integer column when every value is an
                  integer that fits 32 bits, a decimal column when every
                  value is a number, else a text column; rows whose field
                  count differs from the first row (the header, not written)
                  are left out. A stream holds one record layout, as a
                  block of one table would.

Usage: make_tuples.py OUT [TABLE_DIR ...]
"""
import csv
import gzip
import io
import os
import re
import struct
import subprocess
import sys

PRIORITIES = ["required", "important", "standard", "optional", "extra"]
INT = re.compile(r"^[+-]?\d+$")


def text(s):
    b = s.encode("utf-8", "replace")[:255]
    return bytes([len(b)]) + b


def record(kind, payload):
    if len(payload) > 0xFFFF:
        return b""
    return bytes([kind]) + struct.pack("<H", len(payload)) + payload


def packages():
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Installed-Size}\t${Priority}\t${Package}\t${Version}\t${Architecture}\n"],
        check=True, capture_output=True, text=True).stdout
    recs = []
    for line in out.splitlines():
        size, prio, name, version, arch = (line.split("\t") + [""] * 5)[:5]
        p = PRIORITIES.index(prio) if prio in PRIORITIES else len(PRIORITIES)
        payload = struct.pack("<I", int(size) if size.isdigit() else 0) + bytes([p])
        payload += text(name) + text(version) + text(arch)
        recs.append(record(1, payload))
    return b"".join(recs)


def is_number(s):
    try:
        float(s)
        return s.strip() != "" and s.strip().lower() not in ("nan", "inf", "-inf", "infinity")
    except ValueError:
        return False


def column_kinds(rows, width):
    kinds = []
    for c in range(width):
        values = [r[c] for r in rows]
        if values and all(INT.match(v) and -2**31 <= int(v) < 2**31 for v in values):
            kinds.append("i")
        elif values and all(is_number(v) for v in values):
            kinds.append("d")
        else:
            kinds.append("t")
    return kinds


def table(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        raw = f.read().decode("utf-8", "replace")
    delim = "\t" if re.search(r"\.tsv(\.gz)?$", path) else ","
    rows = list(csv.reader(io.StringIO(raw), delimiter=delim))
    if len(rows) < 2:
        return b""
    width = len(rows[0])
    rows = [r for r in rows[1:] if len(r) == width]
    kinds = column_kinds(rows, width)
    out = []
    for r in rows:
        payload = b""
        for k, v in zip(kinds, r):
            if k == "i":
                payload += struct.pack("<i", int(v))
            elif k == "d":
                payload += struct.pack("<d", float(v))
            else:
                payload += text(v)
        out.append(record(2, payload))
    return b"".join(out)


def tables(dirs, out):
    paths = []
    for d in dirs:
        for root, _, files in os.walk(d):
            paths += [os.path.join(root, f) for f in files if re.search(r"\.(csv|tsv)(\.gz)?$", f)]
    os.makedirs(out, exist_ok=True)
    for p in sorted(paths):
        try:
            data = table(p)
        except (OSError, UnicodeError, csv.Error, EOFError):
            continue
        if len(data) >= 16384:
            name = re.sub(r"(\.gz)?$", "", os.path.basename(p))
            with open(os.path.join(out, name + ".tup"), "wb") as f:
                f.write(data)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "packages.tup"), "wb") as f:
        f.write(packages())
    if len(sys.argv) > 2:
        tables(sys.argv[2:], os.path.join(out, "tables"))


if __name__ == "__main__":
    main()
