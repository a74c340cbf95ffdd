#!/usr/bin/env python3
"""Builds the benchmark corpus from Debian packages (see build_corpus.sh).

Packages are fetched with `apt-get download` into ROOT/debs/PACKAGE and
unpacked with `dpkg -x` into ROOT/tree/PACKAGE (ROOT/tree/PACKAGE/.done marks
a finished one; source tarballs under usr/src are unpacked in place). A class is a
folder ROOT/<MB>mb/CLASS holding the chosen files of its packages under
PACKAGE/path; packages are taken in list order until the class holds MB
megabytes, each package giving about a quarter of that at most (its last
file may pass the quarter) so that no single package dominates.
ROOT/<MB>mb/.CLASS.done holds the recipe a finished class was made with (its
packages, its size and this script's own digest); a class whose recipe is
unchanged is left alone, so a second run neither downloads nor copies
anything.
"""

import argparse
import gzip
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys


def is_elf(head):
    return head.startswith(b"\x7fELF")


def is_pe(head):
    # An MZ stub whose e_lfanew points at a "PE\0\0" signature.
    if len(head) < 64 or not head.startswith(b"MZ"):
        return False
    lfanew = int.from_bytes(head[60:64], "little")
    return head[lfanew:lfanew + 4] == b"PE\0\0"


def is_png(head):
    return head.startswith(b"\x89PNG\r\n\x1a\n")


def is_jpeg(head):
    return head.startswith(b"\xff\xd8\xff")


def is_image(head):
    return is_png(head) or is_jpeg(head)


def is_deflate_holder(head):
    # zip family (jar, OpenDocument, zip), gzip, PDF.
    return head.startswith((b"PK\x03\x04", b"\x1f\x8b", b"%PDF-"))


def path_matches(pattern):
    rx = re.compile(pattern)
    return lambda path, head: bool(rx.search(path))


def magic_matches(test):
    return lambda path, head: test(head)


# The packages of the files holding deflate streams; the jar class takes
# their .jar files alone.
DEFLATE_PACKAGES = ["libreoffice-common", "libicu4j-java", "texlive-latex-base-doc", "emacs-el",
                    "libbcprov-java", "libbatik-java", "libxerces2-java", "libguava-java", "ant",
                    "libecj-java", "openjdk-17-source"]

# The packages of the image classes; the png class takes their PNG files alone.
IMAGE_PACKAGES = ["plasma-workspace-wallpapers", "openclipart-png", "oxygen-icon-theme",
                  "gnome-backgrounds", "desktop-base", "gimp-data"]

# The packages of the structured class; the tables class takes their
# delimited tables alone.
STRUCTURED_PACKAGES = ["python3-botocore", "unicode-data", "docbook-xsl", "iso-codes",
                       "opencv-data", "osinfo-db", "libgirepository1.0-dev", "libgtk-3-dev",
                       "python3-sklearn", "python3-statsmodels", "hwdata", "emacs-common"]

# name -> (what the class holds, how files are chosen, whether gzip files
# matching the pattern are stored uncompressed, whether identical contents
# are kept once, packages in the order they are taken).
CLASSES = {
    "text": dict(
        about="natural-language text: documentation sources, POD, man and info pages",
        pick=path_matches(r"(\.txt|\.rst|\.pod|\.md|/man/.*\.[1-9][a-z]*|\.info(-[0-9]+)?)(\.gz)?$"),
        gunzip=True, dedup=True,
        packages=["python3.11-doc", "linux-doc-6.1", "perl-doc", "manpages", "manpages-dev",
                  "debian-reference-en", "vim-runtime", "nodejs-doc", "git-man",
                  "debian-policy", "developers-reference", "maxima-doc", "r-doc-info",
                  "autoconf-doc", "guile-3.0-doc", "octave-doc"]),
    "source": dict(
        about="source code: C, Go, Rust, Python, Perl, C and C++ headers",
        pick=path_matches(r"(\.(c|h|cc|cpp|hpp|S|go|rs|py|pm|pl)|/include/c\+\+/[^.]*)$"),
        gunzip=False, dedup=True,
        packages=["glibc-source", "golang-1.19-src", "rust-src", "libpython3.11-stdlib",
                  "perl-modules-5.36", "linux-libc-dev", "libstdc++-12-dev", "binutils-source"]),
    "elf": dict(
        about="ELF executables and shared libraries (x86-64)",
        pick=magic_matches(is_elf), gunzip=False, dedup=True,
        packages=["cpp-12", "coreutils", "libc6", "binutils-x86-64-linux-gnu", "libbinutils",
                  "gdb", "git", "libpython3.11", "python3.11-minimal", "libgtk-3-0",
                  "libqt5gui5", "libqt5widgets5", "systemd", "python3-numpy"]),
    "pe": dict(
        about="Windows PE binaries: Wine's and MinGW's DLLs, Mono (.NET) assemblies, EFI images",
        pick=magic_matches(is_pe), gunzip=False, dedup=True,
        packages=["libwine", "gcc-mingw-w64-x86-64-posix-runtime", "libmono-corlib4.5-dll",
                  "libmono-system-windows-forms4.0-cil", "libmono-system-xml4.0-cil",
                  "libmono-system-data4.0-cil", "libmono-system-web4.0-cil",
                  "libmono-system-core4.0-cil", "mono-runtime-common", "nsis", "win32-loader",
                  "grub-efi-amd64-signed", "shim-signed", "ipxe",
                  "gcc-mingw-w64-x86-64-win32-runtime"]),
    "image": dict(
        about="PNG and JPEG images: wallpapers, clip art, icons",
        pick=magic_matches(is_image), gunzip=False, dedup=True,
        packages=IMAGE_PACKAGES),
    "png": dict(
        about="PNG images: the PNG files of the image class's packages",
        pick=magic_matches(is_png), gunzip=False, dedup=True,
        packages=IMAGE_PACKAGES),
    "jpeg": dict(
        about="JPEG images: the JPEG files of the image class's packages",
        pick=magic_matches(is_jpeg), gunzip=False, dedup=True,
        packages=IMAGE_PACKAGES),
    "deflate": dict(
        about="files holding deflate streams: jar, OpenDocument, zip, gzip, PDF",
        pick=magic_matches(is_deflate_holder), gunzip=False, dedup=True,
        packages=DEFLATE_PACKAGES),
    "jar": dict(
        about="Java archives: the .jar files of the deflate class's packages",
        pick=path_matches(r"\.jar$"), gunzip=False, dedup=True,
        packages=DEFLATE_PACKAGES),
    "structured": dict(
        about="structured data: JSON, XML, CSV and tab-separated tables, change logs",
        pick=path_matches(r"(\.(json|xml|xsl|gir|csv|tsv|ids)|/unicode/.*\.txt"
                          r"|/(changelog|ChangeLog)[^/]*)(\.gz)?$"),
        gunzip=True, dedup=True,
        packages=STRUCTURED_PACKAGES),
    "workbook": dict(
        about="spreadsheet workbooks that openpyxl writes from the CSV and tab-separated "
              "tables of the structured class's packages",
        pick=path_matches(r"\.(csv|tsv)(\.gz)?$"), gunzip=True, dedup=True, workbooks=True,
        packages=["python3-sklearn", "python3-statsmodels", "opencv-data", "unicode-data",
                  "iso-codes", "hwdata", "python3-botocore"]),
    "numeric": dict(
        about="numeric tables: the CSV and tab-separated files of the structured class's "
              "statistics packages",
        pick=path_matches(r"\.(csv|tsv)(\.gz)?$"), gunzip=True, dedup=True,
        packages=["python3-statsmodels", "python3-sklearn"]),
    "tables": dict(
        about="delimited tables: the CSV and tab-separated files of the structured class and "
              "UnicodeData.txt",
        pick=path_matches(r"(\.(csv|tsv)|/UnicodeData\.txt)(\.gz)?$"), gunzip=True, dedup=True,
        packages=STRUCTURED_PACKAGES),
    "mixed": dict(
        about="a mixed tree: whole packages as installed (programs, scripts, docs, images, data)",
        pick=lambda path, head: True, gunzip=False, dedup=False,
        packages=["git", "vim-runtime", "gimp-data", "python3-numpy", "desktop-base",
                  "libreoffice-common"]),
}

# Classes made from other classes' files: name -> (what it holds, the class
# it is made from, how one package folder of that class becomes one file).
DERIVED = {
    "zst": dict(
        about="compressed streams to rebuild: the source class's packages as .tar.zst (zstd -19)",
        source="source", suffix=".tar.zst",
        make=lambda folder, target: subprocess.run(
            f"tar -cf - -C {shlex.quote(folder)} . | zstd -q -19 -o {shlex.quote(target)}",
            shell=True, check=True)),
    "cab": dict(
        about="compressed streams to rebuild: the text class's packages as cabinets (gcab -cz)",
        source="text", suffix=".cab",
        make=lambda folder, target: subprocess.run(
            ["gcab", "-cz", target] + sorted(
                os.path.relpath(os.path.join(d, f), folder)
                for d, _, fs in os.walk(folder) for f in fs),
            cwd=folder, check=True, stdout=subprocess.DEVNULL)),
}

PACKAGE_SHARE = 0.25
HEAD_BYTES = 4096


def log(text):
    print(text, file=sys.stderr, flush=True)


def unpack(root, package):
    """Fetches and unpacks one package; returns its tree, or None when apt fails."""
    tree = os.path.join(root, "tree", package)
    if os.path.exists(os.path.join(tree, ".done")):
        return tree
    # One folder per package, so that its one .deb is found without parsing versions.
    debs = os.path.join(root, "debs", package)
    os.makedirs(debs, exist_ok=True)
    apt = ["apt-get", "download", "-q"]
    if os.geteuid() == 0:
        # The download folder need not be writable by apt's own user.
        apt += ["-o", "APT::Sandbox::User=root"]
    found = [f for f in os.listdir(debs) if f.endswith(".deb")]
    if not found:
        if subprocess.run(apt + [package], cwd=debs, stdout=subprocess.DEVNULL).returncode != 0:
            log(f"cannot download {package}: left out")
            return None
        found = [f for f in os.listdir(debs) if f.endswith(".deb")]
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    deb = os.path.join(debs, found[0])
    if subprocess.run(["dpkg", "-x", deb, tree]).returncode != 0:
        # A download cut short: fetched again next time.
        os.remove(deb)
        log(f"cannot unpack {package}: left out")
        return None
    unpack_source_tarballs(tree)
    open(os.path.join(tree, ".done"), "w").close()
    return tree


def unpack_source_tarballs(tree):
    # The *-source packages ship their code as tarballs under usr/src.
    src = os.path.join(tree, "usr", "src")
    for folder, _, files in os.walk(src):
        for name in files:
            if re.search(r"\.tar\.(xz|gz|bz2)$", name):
                tarball = os.path.join(folder, name)
                subprocess.run(["tar", "-xf", tarball, "-C", folder], check=True)
                os.remove(tarball)


def files_of(tree):
    """Regular files of a tree as sorted relative paths (no links, no marker)."""
    found = []
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        for name in files:
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                found.append(os.path.relpath(full, tree))
    found.sort()
    return [f for f in found if f != ".done"]


def read_head(path):
    with open(path, "rb") as f:
        return f.read(HEAD_BYTES)


def content_of(path, gunzip_it):
    with open(path, "rb") as f:
        data = f.read()
    if gunzip_it:
        try:
            return gzip.decompress(data)
        except (OSError, EOFError):
            return None
    return data


def add_package(spec, tree, package, dest, budget, taken, seen):
    """Copies the package's chosen files into dest/package; returns bytes added."""
    share = PACKAGE_SHARE * budget
    added = 0
    for rel in files_of(tree):
        path = "/" + rel
        gunzip_it = spec["gunzip"] and rel.endswith(".gz")
        shown = path[:-3] if gunzip_it else path
        full = os.path.join(tree, rel)
        size = os.path.getsize(full)
        if size == 0 or (taken + added + size > budget and not gunzip_it):
            continue
        head = b"" if gunzip_it else read_head(full)
        if not spec["pick"](shown, head):
            continue
        data = content_of(full, gunzip_it)
        if not data:
            continue
        if taken + added + len(data) > budget:
            continue
        if spec["dedup"]:
            digest = hashlib.sha256(data).digest()
            if digest in seen:
                continue
            seen.add(digest)
        target = os.path.join(dest, package, shown.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        os.chmod(target, (os.stat(full).st_mode & 0o755) | 0o644)
        added += len(data)
        if added >= share:
            break
    return added


WORKBOOK_SCRIPT = r"""
import csv, os, sys
from openpyxl import Workbook
csv.field_size_limit(1 << 30)
for folder, dirs, files in os.walk(sys.argv[1]):
    for name in sorted(files):
        path = os.path.join(folder, name)
        if not name.endswith((".csv", ".tsv")):
            continue
        wb = Workbook()
        ws = wb.active
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            for row in csv.reader(f, delimiter="\t" if name.endswith(".tsv") else ","):
                cells = []
                for v in row[:200]:
                    try:
                        cells.append(float(v) if v.strip() and v.strip().lstrip("-").replace(".", "", 1).isdigit() else v)
                    except ValueError:
                        cells.append(v)
                ws.append([c[:32000] if isinstance(c, str) else c for c in cells])
        wb.save(path[:-4] + ".xlsx")
        os.remove(path)
"""


def make_workbooks(dest):
    """Replaces every table under dest by an openpyxl workbook of it."""
    subprocess.run(["/usr/bin/python3", "-c", WORKBOOK_SCRIPT, dest], check=True)


def recipe_of(fields):
    """What a class was made from, this script's own text included."""
    with open(__file__, "rb") as f:
        script = hashlib.sha256(f.read()).hexdigest()
    return json.dumps({**fields, "script": script})


def fresh_dest(corpus, name, recipe):
    """An emptied folder for class name, or None when it was made from recipe."""
    marker = os.path.join(corpus, f".{name}.done")
    if os.path.exists(marker) and open(marker).read() == recipe:
        return None
    dest = os.path.join(corpus, name)
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    return dest


def mark_done(corpus, name, recipe):
    with open(os.path.join(corpus, f".{name}.done"), "w") as f:
        f.write(recipe)


def build_class(root, corpus, name, budget):
    spec = CLASSES[name]
    recipe = recipe_of({"packages": spec["packages"], "budget": budget})
    dest = fresh_dest(corpus, name, recipe)
    if dest is None:
        return
    taken = 0
    seen = set()
    for package in spec["packages"]:
        if taken >= budget * (1 - 1 / 64):
            break
        tree = unpack(root, package)
        if tree:
            taken += add_package(spec, tree, package, dest, budget, taken, seen)
    if spec.get("workbooks"):
        make_workbooks(dest)
        taken = sum(os.path.getsize(os.path.join(dest, f)) for f in files_of(dest))
    log(f"{name}: {taken / 1e6:.1f} MB from {spec['about']}")
    if taken < budget / 2:
        log(f"{name}: only {taken / 1e6:.1f} MB of the {budget / 1e6:.0f} MB asked for")
    mark_done(corpus, name, recipe)


def build_derived(root, corpus, name, budget):
    spec = DERIVED[name]
    build_class(root, corpus, spec["source"], budget)
    recipe = recipe_of({"source": spec["source"], "budget": budget})
    dest = fresh_dest(corpus, name, recipe)
    if dest is None:
        return
    source = os.path.join(corpus, spec["source"])
    for package in sorted(os.listdir(source)):
        spec["make"](os.path.join(source, package), os.path.join(dest, package + spec["suffix"]))
    log(f"{name}: {spec['about']}")
    mark_done(corpus, name, recipe)


def main():
    parser = argparse.ArgumentParser(description="builds the benchmark corpus")
    sub = parser.add_subparsers(dest="command", required=True)
    build = sub.add_parser("build", help="build the classes")
    build.add_argument("--root", required=True)
    build.add_argument("--mb", type=int, required=True, help="megabytes per class")
    build.add_argument("classes", nargs="*",
                       help=f"default: {' '.join(list(CLASSES) + list(DERIVED))}")
    fetch = sub.add_parser("unpack", help="fetch and unpack packages into ROOT/tree")
    fetch.add_argument("--root", required=True)
    fetch.add_argument("packages", nargs="+")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    if args.command == "unpack":
        missing = [p for p in args.packages if not unpack(root, p)]
        return 1 if missing else 0
    if args.mb <= 0:
        parser.error("--mb takes a positive number")
    known = list(CLASSES) + list(DERIVED)
    unknown = [c for c in args.classes if c not in known]
    if unknown:
        parser.error(f"unknown class {unknown[0]} (classes: {' '.join(known)})")
    corpus = os.path.join(root, f"{args.mb}mb")
    os.makedirs(corpus, exist_ok=True)
    for name in args.classes or known:
        if name in DERIVED:
            build_derived(root, corpus, name, args.mb * 1_000_000)
        else:
            build_class(root, corpus, name, args.mb * 1_000_000)
    print(corpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
