#!/usr/bin/env python3
"""Compresses every class of the corpus with mkav at every tier and with the
tools users would pick instead, in one run; checks every round trip and
writes compare.md (tables), compare.tsv (every measurement) and compare.png
(ratio against compression speed) to the output folder. See run_compare.sh.

Archivers (mkav, 7z, zpaq) get the class folder; stream compressors (xz,
zstd, bzip3) get a tar of it. Ratios and speeds count the files' bytes in
both cases. Each run is timed by GNU time: wall time, CPU time (user +
system) and peak resident memory. With --repeat N the tools take turns
within each round and the table shows medians.
"""

import argparse
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus"))
from corpus import CLASSES, DERIVED  # noqa: E402  (what each class holds, for the headings)

TIERS = ["fast", "balanced", "max", "supermax"]
CODECS = ["kavbin-f", "kavbin-b", "kavbin-m"]
TIME = "/usr/bin/time"


class Tool:
    """One column of the comparison: how to pack a class and unpack it again.

    pack(src, archive) and unpack(archive, dest) give argument lists; for a
    stream compressor src and dest are files (the tar and its copy), read from
    and written to the standard streams; otherwise src is the class folder's
    name (run inside the corpus folder) and dest an empty folder."""

    def __init__(self, name, package, suffix, stream, pack, unpack):
        self.name, self.package, self.suffix = name, package, suffix
        self.stream, self.pack, self.unpack = stream, pack, unpack


def make_tools(mkav, tiers, codecs, threads, others):
    tools = [Tool(f"mkav -{t}", None, ".kav", False,
                  lambda s, a, t=t: [mkav, "c", f"-{t}", f"-T{threads}", s, a],
                  lambda a, d: [mkav, "d", f"-T{threads}", a, d])
             for t in tiers]
    if "fast" in tiers:
        # What the content filters save: the fast tier with every filter off.
        tools.append(Tool("mkav -fast -filter=none", None, ".kav", False,
                          lambda s, a: [mkav, "c", "-fast", "-filter=none", f"-T{threads}", s, a],
                          lambda a, d: [mkav, "d", f"-T{threads}", a, d]))
    if "balanced" in tiers:
        # What the whole-file filters save on workbooks and images.
        tools.append(Tool("mkav -balanced -filter=none", None, ".kav", False,
                          lambda s, a: [mkav, "c", "-balanced", "-filter=none", f"-T{threads}",
                                        s, a],
                          lambda a, d: [mkav, "d", f"-T{threads}", a, d]))
    tools += [Tool(f"mkav -codec={c}", None, ".kav", False,
                   lambda s, a, c=c: [mkav, "c", f"-codec={c}", f"-T{threads}", s, a],
                   lambda a, d: [mkav, "d", f"-T{threads}", a, d])
              for c in codecs]
    return tools + [t for t in other_tools(threads) if others is None or t.name in others]


def other_tools(threads):
    tools = [
        Tool("7z -mx9", "p7zip-full", ".7z", False,
             lambda s, a: ["7z", "a", "-bd", "-mx9", a, s],
             lambda a, d: ["7z", "x", "-bd", f"-o{d}", a]),
        Tool("xz -9e", "xz-utils", ".xz", True,
             lambda s, a: ["xz", "-9e", "-c"], lambda a, d: ["xz", "-d", "-c"]),
        Tool(f"zstd -19 --long=27 -T{threads}", "zstd", ".zst", True,
             lambda s, a: ["zstd", "-q", "-19", "--long=27", f"-T{threads}", "-c"],
             lambda a, d: ["zstd", "-q", "-d", "--long=27", "-c"]),
        Tool("bzip3", "bzip3", ".bz3", True,
             lambda s, a: ["bzip3", "-e", "-c"], lambda a, d: ["bzip3", "-d", "-c"]),
    ]
    tools += [Tool(f"zpaq -m{m}", "zpaq", ".zpaq", False,
                   lambda s, a, m=m: ["zpaq", "a", a, s, f"-m{m}"],
                   lambda a, d: ["zpaq", "x", a, "-to", d])
              for m in (4, 5)]
    return tools


def single_thread_lines(bench, folder, name):
    """bench_kavbin's lines for one class folder."""
    done = subprocess.run([bench, folder, "64"], capture_output=True, text=True)
    if done.returncode != 0:
        return [f"{name}: bench_kavbin failed: {done.stderr.strip()[:200]}"]
    return [f"{name}: {line.strip()}" for line in done.stdout.splitlines()
            if line.startswith("kavbin-")]


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


class TimedOut(Exception):
    pass


def timed(argv, cwd, timeout, stdin_path=None, stdout_path=None):
    """Runs argv under GNU time; returns (exit code, wall s, CPU s, peak MB, stderr).

    Raises TimedOut, having ended the command and its children, after timeout s."""
    with tempfile.NamedTemporaryFile("r") as stats, \
            open(stdin_path or os.devnull, "rb") as fin, \
            open(stdout_path or os.devnull, "wb") as fout:
        child = subprocess.Popen([TIME, "-f", "%e %U %S %M", "-o", stats.name] + argv, cwd=cwd,
                                 stdin=fin, stdout=fout, stderr=subprocess.PIPE,
                                 start_new_session=True)
        try:
            _, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise TimedOut()
        # GNU time writes a "Command exited with non-zero status" line first.
        wall, user, system, kib = stats.read().split("\n")[-2].split()
    return (child.returncode, float(wall), float(user) + float(system), int(kib) / 1024,
            err.decode(errors="replace"))


def same_tree(a, b):
    return subprocess.run(["diff", "-r", "-q", a, b], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def failure(code, stderr):
    if "unknown codec" in stderr:
        return "not built"
    lines = [l for l in stderr.strip().splitlines() if l.strip()]
    return f"failed (exit {code}{': ' + lines[-1][:80] if lines else ''})"


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def run_once(tool, corpus, name, tar, work, timeout):
    """Packs and unpacks one class once; returns a dict of measurements."""
    archive = os.path.join(work, "packed" + tool.suffix)
    dest = os.path.join(work, "unpacked")
    remove(archive)
    remove(dest)
    try:
        return pack_and_unpack(tool, corpus, name, tar, work, timeout, archive, dest)
    except TimedOut:
        return {"status": f"timed out ({timeout} s)"}
    finally:
        remove(archive)
        remove(dest)


def pack_and_unpack(tool, corpus, name, tar, work, timeout, archive, dest):
    if tool.stream:
        code, wall, cpu, peak, err = timed(tool.pack(None, archive), work, timeout, tar, archive)
    else:
        code, wall, cpu, peak, err = timed(tool.pack(name, archive), corpus, timeout)
    if code != 0 or not os.path.exists(archive):
        return {"status": failure(code, err)}
    row = {"size": os.path.getsize(archive), "c_wall": wall, "c_cpu": cpu, "c_peak": peak}
    if tool.stream:
        code, wall, cpu, peak, err = timed(tool.unpack(archive, None), work, timeout, archive,
                                           dest)
        same = code == 0 and same_file(tar, dest)
    else:
        os.makedirs(dest)
        code, wall, cpu, peak, err = timed(tool.unpack(archive, dest), work, timeout)
        same = code == 0 and same_tree(os.path.join(corpus, name), os.path.join(dest, name))
    row.update(d_wall=wall, d_cpu=cpu, d_peak=peak)
    row["status"] = "ok" if same else ("MISMATCH" if code == 0 else failure(code, err))
    return row


def median_row(runs):
    """Medians of the measurements; the status of the first run that failed."""
    bad = [r["status"] for r in runs if r["status"] != "ok"]
    if bad:
        return {"status": bad[0]}
    keys = [k for k in runs[0] if k != "status"]
    row = {k: statistics.median(r[k] for r in runs) for k in keys}
    row["size"] = statistics.median_low(r["size"] for r in runs)
    row["status"] = "ok"
    return row


def class_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def make_tar(corpus, name, tar):
    # Fixed order, owners and times, so that the tar depends on the files alone.
    subprocess.run(["tar", "-C", corpus, "--sort=name", "--owner=0", "--group=0",
                    "--numeric-owner", "--mtime=@0", "-cf", tar, name], check=True)


def machine():
    model = "unknown processor"
    for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    ram = 0
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            ram = int(line.split()[1]) / 1024 / 1024
    return f"{model}, {os.cpu_count()} logical cores, {ram:.0f} GiB RAM, {platform.system()} {platform.release()}"


def versions(tools, mkav):
    found = []
    usage = subprocess.run([mkav, "-h"], capture_output=True, text=True).stderr.splitlines()
    found.append(usage[0] if usage else "mkav (version unknown)")
    for package in dict.fromkeys(t.package for t in tools if t.package):
        v = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                           capture_output=True, text=True).stdout
        found.append(f"{package} {v or '(not installed)'}")
    return found


def mb(x):
    return f"{x:.1f}"


def write_table(path, rows, header):
    cols = ["tool", "input", "size (bytes)", "ratio", "compress MB/s", "compress s",
            "compress CPU s", "compress peak MB", "extract MB/s", "extract s",
            "extract CPU s", "extract peak MB", "round trip"]
    with open(path, "w") as out:
        out.write("\n".join(header) + "\n")
        current = None
        for r in rows:
            if r["class"] != current:
                current = r["class"]
                about = r["about"] + "; " if r["about"] else ""
                out.write(f"\n## {current}: {r['bytes'] / 1e6:.1f} MB in {r['files']} files"
                          f" ({about}load at start {r['load']})\n\n")
                out.write("| " + " | ".join(cols) + " |\n")
                out.write("|---|---|" + "---:|" * (len(cols) - 3) + "---|\n")
            if r["status"] == "ok":
                cells = [r["tool"], r["input"], str(r["size"]), f"{r['ratio']:.3f}",
                         mb(r["c_speed"]), f"{r['c_wall']:.2f}", f"{r['c_cpu']:.2f}",
                         f"{r['c_peak']:.0f}", mb(r["d_speed"]), f"{r['d_wall']:.2f}",
                         f"{r['d_cpu']:.2f}", f"{r['d_peak']:.0f}", "ok"]
            else:
                cells = [r["tool"], r["input"]] + [""] * 10 + [r["status"]]
            out.write("| " + " | ".join(cells) + " |\n")


TSV_KEYS = ["class", "tool", "input", "bytes", "size", "ratio", "c_speed", "c_wall", "c_cpu",
            "c_peak", "d_speed", "d_wall", "d_cpu", "d_peak", "status"]


def target_lines(rows):
    """The project's targets, each with the figures it was judged on and yes or no."""
    by = {(r["class"], r["tool"]): r for r in rows if r["status"] == "ok"}
    lines = []

    def check(cls, what, ours, theirs, holds):
        a, b = by.get((cls, ours)), by.get((cls, theirs)) if theirs else None
        if a is None or (theirs and b is None):
            return
        ok, figures = holds(a, b)
        lines.append(f"- {cls}: {what}: {'yes' if ok else 'NO'} ({figures})")

    smaller = lambda a, b: (a["size"] < b["size"], f"{a['size']} against {b['size']} bytes")
    faster = lambda a, b: (a["c_wall"] <= b["c_wall"],
                           f"{a['c_wall']:.2f} s against {b['c_wall']:.2f} s")
    for cls in ("text", "source", "structured"):
        check(cls, "balanced smaller than 7z -mx9", "mkav -balanced", "7z -mx9", smaller)
        check(cls, "balanced compresses at least as fast as 7z -mx9", "mkav -balanced",
              "7z -mx9", faster)
        check(cls, "max smaller than zpaq -m4", "mkav -max", "zpaq -m4", smaller)
        check(cls, "fast smaller than xz -9e", "mkav -fast", "xz -9e", smaller)
        check(cls, "fast compresses at least as fast as zstd -19 --long=27 -T8", "mkav -fast",
              "zstd -19 --long=27 -T8", faster)
    at_most = lambda a, b: (a["size"] <= b["size"], f"{a['size']} against {b['size']} bytes")

    def smaller_by(percent):
        return lambda a, b: (a["size"] * 100 <= b["size"] * (100 - percent),
                             f"{a['size']} against {b['size']} bytes, "
                             f"{100 * (1 - a['size'] / b['size']):.1f} % smaller")

    for cls, percent in (("elf", 5), ("pe", 3)):
        check(cls, "balanced at least as small as 7z -mx9", "mkav -balanced", "7z -mx9", at_most)
        check(cls, f"fast at least {percent} % smaller than fast without filters", "mkav -fast",
              "mkav -fast -filter=none", smaller_by(percent))
        for codec in ("kavbin-b", "kavbin-m"):
            check(cls, f"{codec} smaller than 7z -mx9", f"mkav -codec={codec}", "7z -mx9", smaller)
        for codec in ("kavbin-f", "kavbin-b", "kavbin-m"):
            check(cls, f"{codec} compresses at least as fast as 7z -mx9", f"mkav -codec={codec}",
                  "7z -mx9", faster)
    for cls, percent in (("jar", 25), ("zst", 20), ("cab", 25), ("jpeg", 15)):
        check(cls, f"balanced at least {percent} % smaller than 7z -mx9", "mkav -balanced",
              "7z -mx9", smaller_by(percent))
    check("jpeg", "balanced compresses at least as fast as 7z -mx9", "mkav -balanced", "7z -mx9",
          faster)
    check("structured", "balanced at least 10 % smaller than xz -9e", "mkav -balanced", "xz -9e",
          smaller_by(10))
    check("workbook", "balanced at least 10 % smaller than balanced without filters",
          "mkav -balanced", "mkav -balanced -filter=none", smaller_by(10))
    check("mixed", "balanced uses the cores (CPU time / wall time >= 5)", "mkav -balanced", None,
          lambda a, b: (a["c_cpu"] >= 5 * a["c_wall"],
                        f"{a['c_cpu']:.1f} s CPU over {a['c_wall']:.2f} s wall"))
    check("mixed", "extraction of a fast archive at >= 200 MB/s", "mkav -fast", None,
          lambda a, b: (a["d_speed"] >= 200, f"{a['d_speed']:.1f} MB/s"))
    return ["", "## Targets", ""] + lines if lines else []


def write_tsv(path, rows):
    with open(path, "w") as out:
        out.write("\t".join(TSV_KEYS) + "\n")
        for r in rows:
            out.write("\t".join(str(r.get(k, "")) for k in TSV_KEYS) + "\n")


def write_chart(path, rows, title, work):
    """One panel per class: ratio against compression speed, one labelled point per row."""
    classes = list(dict.fromkeys(r["class"] for r in rows))
    ok = [r for r in rows if r["status"] == "ok"]
    if not ok:
        return False
    columns = 2 if len(classes) > 1 else 1
    lines = (len(classes) + columns - 1) // columns
    script = [f"set terminal pngcairo size {700 * columns},{480 * lines + 40} font 'sans,9'",
              f"set output '{path}'",
              f"set multiplot layout {lines},{columns} title \"{title}\\n"
              "red: mkav tiers; blue: the other tools\"",
              "set logscale x", "set grid", "set key off",
              "set xlabel 'compression speed, MB/s (log scale)'",
              "set ylabel 'ratio (original / compressed)'", "set offsets graph 0.05, graph 0.25, graph 0.1, graph 0.05"]
    for name in classes:
        points = [r for r in ok if r["class"] == name]
        script.append(f"set title '{name}'")
        if not points:
            script += ["unset logscale x", "plot [0:1][0:1] NaN", "set logscale x"]
            continue
        script.append("$d << EOD")
        # Third column: 1 for mkav's tiers (red, labelled by tier), 0 for the other tools.
        for r in points:
            ours = r["tool"].startswith("mkav ")
            label = r["tool"][len("mkav -"):] if ours else r["tool"]
            script.append(f"{r['c_speed']:.6g} {r['ratio']:.6g} {int(ours)} \"{label}\"")
        script.append("EOD")
        script.append("plot $d using 1:2:(int($3) ? 0xc0392b : 0x1f5f9f) with points pt 7 ps 1.2 "
                      "lc rgb variable, $d using 1:2:4 with labels offset char 1,0.6 left font ',8'")
    script.append("unset multiplot")
    gp = os.path.join(work, "chart.gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    return subprocess.run(["gnuplot", gp]).returncode == 0


def main():
    parser = argparse.ArgumentParser(description="mkav against other compressors, class by class")
    parser.add_argument("--corpus", required=True, help="folder whose subfolders are the classes")
    parser.add_argument("--mkav", required=True)
    parser.add_argument("--out", required=True, help="folder for compare.md, .tsv and .png")
    parser.add_argument("--work", default=None, help="scratch folder (default: a temporary one)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=3600, help="seconds a command may take")
    parser.add_argument("--tiers", default=",".join(TIERS))
    parser.add_argument("--codecs", default=",".join(CODECS),
                        help="mkav codecs given with -codec=, comma-separated")
    parser.add_argument("--others", default=None,
                        help="the other tools to run, by name, separated by '|' (default all)")
    parser.add_argument("--kavbin-bench", default=None,
                        help="bench_kavbin, for the kavbin codecs' single-thread speeds")
    parser.add_argument("--label", default="", help="said under the title (e.g. a smoke test)")
    parser.add_argument("classes", nargs="*")
    args = parser.parse_args()

    corpus = os.path.abspath(args.corpus)
    classes = args.classes or sorted(d for d in os.listdir(corpus)
                                     if os.path.isdir(os.path.join(corpus, d)))
    for name in classes:
        if not os.path.isdir(os.path.join(corpus, name)):
            parser.error(f"no class {name} in {corpus}")
    others = None if args.others is None else [o for o in args.others.split("|") if o]
    codecs = [c for c in args.codecs.split(",") if c]
    tools = make_tools(os.path.abspath(args.mkav), [t for t in args.tiers.split(",") if t],
                       codecs, args.threads, others)
    single = []
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kav-compare.", dir=args.work)
    started = datetime.datetime.now().astimezone()
    load_before = load()
    rows = []
    try:
        for name in classes:
            files = sum(len(fs) for _, _, fs in os.walk(os.path.join(corpus, name)))
            size = class_bytes(os.path.join(corpus, name))
            tar = os.path.join(work, name + ".tar")
            make_tar(corpus, name, tar)
            class_load = load()
            runs = {t.name: [] for t in tools}
            for round_ in range(args.repeat):
                for t in tools:
                    if runs[t.name] and runs[t.name][-1]["status"] != "ok":
                        continue
                    print(f"{name}: {t.name} (round {round_ + 1}, load {load()})",
                          file=sys.stderr, flush=True)
                    runs[t.name].append(run_once(t, corpus, name, tar, work, args.timeout))
            os.remove(tar)
            if args.kavbin_bench and any(c.startswith("kavbin-") for c in codecs):
                single += single_thread_lines(args.kavbin_bench, os.path.join(corpus, name), name)
            for t in tools:
                r = median_row(runs[t.name])
                r.update({"class": name, "tool": t.name, "input": "tar" if t.stream else "folder",
                          "bytes": size, "files": files, "load": class_load,
                          "about": {**DERIVED, **CLASSES}.get(name, {}).get("about", "")})
                if r["status"] == "ok":
                    r["ratio"] = size / r["size"] if r["size"] else 0.0
                    r["c_speed"] = size / 1e6 / max(r["c_wall"], 0.01)
                    r["d_speed"] = size / 1e6 / max(r["d_wall"], 0.01)
                rows.append(r)
                print(f"  {name}: {t.name}: {r['status']}", file=sys.stderr, flush=True)

        title = f"mkav against other compressors, {started:%Y-%m-%d}"
        header = [f"# {title}", ""]
        if args.label:
            header += [f"**{args.label}**", ""]
        header += [f"- date: {started:%Y-%m-%d %H:%M %Z}",
                   f"- machine: {machine()}",
                   f"- load average (1, 5, 15 min): {load_before} before, {load()} after",
                   f"- corpus: {corpus}",
                   f"- threads: mkav -T{args.threads}, zstd -T{args.threads}; 7z and zpaq use "
                   "all cores by default; xz and bzip3 one",
                   f"- runs: {args.repeat} per tool, taking turns; times are medians",
                   "- input: archivers get the class folder, stream compressors a tar of it "
                   "(sorted, owners and times zeroed); ratio and MB/s count the files' bytes",
                   "- round trip: extracted folder compared with diff -r, extracted tar with cmp",
                   "- versions: " + "; ".join(versions(tools, args.mkav)),
                   "", "![ratio against compression speed](compare.png)"]
        write_table(os.path.join(args.out, "compare.md"), rows, header)
        with open(os.path.join(args.out, "compare.md"), "a") as out:
            if single:
                out.write("\n## kavbin codecs on one thread\n\n"
                          "The first 64 MiB of each class's files, joined, coded as one archive "
                          "block on one thread (bench_kavbin, the thread's CPU time), beside the "
                          "codec's planning Speed figure:\n\n```\n" + "\n".join(single) +
                          "\n```\n")
            out.write("\n".join(target_lines(rows)) + "\n")
        write_tsv(os.path.join(args.out, "compare.tsv"), rows)
        chart_title = title + (f" ({args.label})" if args.label else "")
        if not write_chart(os.path.abspath(os.path.join(args.out, "compare.png")), rows,
                           chart_title.replace('"', ""), work):
            print("no chart: nothing round-tripped, or gnuplot failed", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(os.path.join(args.out, "compare.md"))
    broken = [r for r in rows if r["status"] not in ("ok", "not built")]
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
