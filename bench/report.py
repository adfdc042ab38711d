#!/usr/bin/env python3
"""Writes the figures table of bench/README.md from one bench/run-all run.

Usage: bench/report.py RESULTS_DIR [README]

RESULTS_DIR holds each program's Google Benchmark JSON output (<program>.json) and load.txt.
The part of the README between the two figure markers is replaced: when the run was made (date,
commit, load), each goal's figure beside its reference from the same run and the verdict, then
every benchmark's median. Nothing is copied from an earlier run, so a change that slows a path
shows on the next one.
"""
import json
import os
import subprocess
import sys
import time

BEGIN = "<!-- figures: written by bench/run-all, do not edit by hand -->"
END = "<!-- end of figures -->"


def load(results):
    runs = {}
    for name in sorted(os.listdir(results)):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(results, name)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        runs[name[:-5]] = data.get("benchmarks", [])
    return runs


def entry(runs, program, name):
    """The median of a benchmark's repetitions (or its one run), by run name or its prefix."""
    found = None
    for b in runs.get(program, []):
        run = b.get("run_name", b.get("name", ""))
        if run != name and not run.startswith(name + "/"):
            continue
        if b.get("aggregate_name") == "median":
            return b
        if b.get("run_type") != "aggregate" and found is None:
            found = b
    return found


def value(runs, program, name, field):
    b = entry(runs, program, name)
    if b is None or b.get("error_occurred"):
        return None
    v = b.get(field)
    if v is None:
        return None
    # Times are in the benchmark's own unit; report nanoseconds.
    if field in ("real_time", "cpu_time"):
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b.get("time_unit", "ns"), 1)
        return v * scale
    return v


def ns(v):
    if v is None:
        return "—"
    if v >= 1e9:
        return "%.2f s" % (v / 1e9)
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.1f µs" % (v / 1e3)
    return "%.1f ns" % v


def goals(runs):
    rows = []

    def row(what, figure, reference, ratio, goal, met):
        verdict = "not run" if met is None else ("met" if met else "**not met**")
        rows.append((what, figure, reference, ratio, goal, verdict))

    for label, key in (("10^3", "random_1k"), ("10^5", "random_100k"), ("10^6", "random_1M"),
                       ("adversarial 10^5 + \"1\"", "adversarial_100k")):
        d = value(runs, "bench_rules", "paired/" + key, "dialMode_ns")
        t = value(runs, "bench_rules", "paired/" + key, "trie_ns")
        r = value(runs, "bench_rules", "paired/" + key, "ratio")
        row("rule lookup `dialMode`, %s rules (paired, wall)" % label, ns(d), "digit trie " + ns(t),
            "—" if r is None else "%.2f" % r, "≤ 1.5", None if r is None else r <= 1.5)
    for label, key in (("10^3", "random_1k"), ("10^5", "random_100k"), ("10^6", "random_1M"),
                       ("adversarial", "adversarial_100k")):
        d = value(runs, "bench_rules", "dialMode/" + key, "bytes_per_rule")
        t = value(runs, "bench_rules", "pointerTrie/" + key, "bytes_per_rule")
        r = d / t if d is not None and t else None
        row("rule index memory, %s" % label, "—" if d is None else "%.0f B/rule" % d,
            "—" if t is None else "trie %.0f B/rule" % t, "—" if r is None else "%.2f" % r, "≤ 0.33",
            None if r is None else r <= 1 / 3)
    # A host's first dial waits for the reload of its rules; the reload here is that wait in
    # process, from the file to the index in place.
    ms = value(runs, "bench_rules", "reload/binary_random_1M", "reload_ms")
    row("rules read to index in place, 10^6 rules (binary file, unsorted)", "—" if ms is None else "%.0f ms" % ms,
        "—", "—", "≤ 150 ms (first dial)", None if ms is None else ms <= 150)
    peak = value(runs, "bench_rules", "reload/binary_random_1M", "peak_MiB")
    kept = value(runs, "bench_rules", "reload/binary_random_1M", "index_MiB")
    over = peak - kept if peak is not None and kept is not None else None
    row("peak memory of that reload, above what stays", "—" if peak is None else "%.0f MiB peak" % peak,
        "—" if kept is None else "index %.0f MiB" % kept, "—" if over is None else "+%.0f MiB" % over,
        "≤ settled + 50 MiB", None if over is None else over <= 50)

    c = value(runs, "bench_canonical", "toCanonicalPhoneNumber", "cpu_time")
    p = value(runs, "bench_canonical", "libphonenumberParseFormatE164", "cpu_time")
    r = p / c if c and p else None
    row("`toCanonicalPhoneNumber`", ns(c), "libphonenumber " + ns(p), "—" if r is None else "%.0f× faster" % r,
        "≥ 50× faster", None if r is None else r >= 50)

    l = value(runs, "bench_logger", "logWhileOff", "cpu_time")
    row("`Logger::log`, logging off", ns(l), "—", "—", "≤ 2 ns", None if l is None else l <= 2)

    h = value(runs, "bench_call_history", "CopyAddressWithCallInfo_NonGVCall", "cpu_time")
    u = value(runs, "bench_call_history", "UnhookedCopyAddress", "cpu_time")
    r = h / u if h and u else None
    row("`CTCallCopyAddress` hooked, non-GV call", ns(h), "unhooked " + ns(u), "—" if r is None else "%.2f" % r,
        "≤ 2", None if r is None else r <= 2)

    w = value(runs, "bench_gv", "BM_ClientWarmAccessNumber", "real_time")
    b = value(runs, "bench_gv", "BM_BareCurlKeepAlive", "real_time")
    r = w / b if w and b else None
    row("warm access number (wall)", ns(w), "bare libcurl " + ns(b), "—" if r is None else "%.2f" % r, "≤ 1.3",
        None if r is None else r <= 1.3)
    cold = value(runs, "bench_gv", "BM_ClientColdAccessNumber", "real_time")
    bare = value(runs, "bench_gv", "BM_BareCurlCold", "real_time")
    r = cold / bare if cold and bare else None
    row("cold access number (wall)", ns(cold), "bare libcurl " + ns(bare), "—" if r is None else "%.2f" % r,
        "≤ 1.3", None if r is None else r <= 1.3)

    warm = value(runs, "bench_gv", "BM_DialOnTheWire/direct_warm", "real_time")
    idle = value(runs, "bench_gv", "BM_DialOnTheWire/direct_after_idle", "real_time")
    d = idle - warm if idle is not None and warm is not None else None
    row("GV direct dial after idle (connection closed; wall)", ns(idle), "warm " + ns(warm),
        "—" if d is None else "+" + ns(d), "≤ warm + 1 ms", None if d is None else d <= 1e6)
    r = warm / w if warm and w else None
    row("GV direct dial, whole, warm (wall)", ns(warm), "one warm request " + ns(w),
        "—" if r is None else "%.2f" % r, "≤ 2", None if r is None else r <= 2)
    cb = value(runs, "bench_gv", "BM_DialOnTheWire/callback_warm", "real_time")
    r = cb / w if cb and w else None
    row("GV callback dial, whole, warm (wall)", ns(cb), "one warm request " + ns(w),
        "—" if r is None else "%.2f" % r, "≤ 2", None if r is None else r <= 2)
    small = value(runs, "bench_gv", "BM_DialOnTheWire/direct_cached", "real_time")
    big = value(runs, "bench_gv", "BM_DialOnTheWire/direct_cached_10k", "real_time")
    r = big / small if big and small else None
    row("GV direct dial, access number cached, 10^4-entry cache (wall)", ns(big), "10-entry cache " + ns(small),
        "—" if r is None else "%.2f" % r, "≤ 1.2", None if r is None else r <= 1.2)
    per = value(runs, "bench_gv", "BM_DialOnTheWire/direct_cached_10k_logging", "log_bytes_per_dial")
    size = value(runs, "bench_gv", "BM_DialOnTheWire/direct_cached_10k_logging", "log_file_bytes")
    bound = value(runs, "bench_gv", "BM_DialOnTheWire/direct_cached_10k_logging", "log_bound_bytes")
    # Bounded: the file rolls over to one previous file at the bound; a dial adds a few lines.
    ok = None if per is None or size is None or not bound else (0 <= per <= 4096 and size <= bound + 4096)
    row("tweak log, logging on, per cached GV dial with a 10^4-entry cache",
        "—" if per is None else ("rolled over" if per < 0 else "%.0f B/dial" % per),
        "—" if bound is None else "file bound %.0f KiB (+ one previous file)" % (bound / 1024), "—",
        "bounded", ok)
    carrier = value(runs, "bench_device_dial", "DeviceDial/carrier", "real_time")
    for label, key, goal in (("GV direct, access number cached, info alerts on", "direct_cached_info_alerts", 1.2),
                             ("GV direct, access number cached, info alerts off", "direct_cached", 1.2),
                             ("GV direct, warm (signed in, not cached)", "direct_warm", 1.5)):
        v = value(runs, "bench_device_dial", "DeviceDial/" + key, "real_time")
        r = v / carrier if v and carrier else None
        row("dial → `CallAdded` on a device: %s" % label, ns(v), "Carrier " + ns(carrier),
            "—" if r is None else "%.2f" % r, "≤ %.1f× Carrier" % goal, None if r is None else r <= goal)
    return rows


def everything(runs):
    lines = []
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "family_index",
            "per_family_instance_index", "error_occurred", "error_message"}
    for program in sorted(runs):
        for b in runs[program]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("run_type") != "aggregate" and any(
                    x.get("run_name") == b.get("run_name") and x.get("run_type") == "aggregate" for x in runs[program]):
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(b.get("time_unit", "ns"), 1)
            counters = ", ".join("%s=%.4g" % (k, v) for k, v in b.items()
                                 if k not in skip and isinstance(v, (int, float)))
            name = b.get("run_name", b.get("name"))
            if b.get("error_occurred"):
                lines.append("| `%s` | %s | — | — | %s |" % (program, name, b.get("error_message", "error")))
                continue
            lines.append("| `%s` | %s | %s | %s | %s |" % (program, name, ns(b["real_time"] * scale),
                                                        ns(b["cpu_time"] * scale), counters))
    return lines


def commit(root):
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return head + (" with local changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    results = sys.argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    readme = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "bench", "README.md")
    runs = load(results)
    try:
        with open(os.path.join(results, "load.txt")) as f:
            load_text = " / ".join(line.strip() for line in f if line.strip())
    except OSError:
        load_text = "not recorded"
    out = [BEGIN, "",
           "Run of %s, commit %s, on %d cores; %s. Medians of the repetitions; the ratios are of the same "
           "run (the paired and interleaved ones measured side by side), the figures to judge by on a "
           "shared machine." % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit(root),
                                os.cpu_count() or 0, load_text),
           "", "| figure | measured | reference (same run) | ratio | goal | verdict |",
           "|---|---|---|---|---|---|"]
    for r in goals(runs):
        out.append("| %s | %s | %s | %s | %s | %s |" % r)
    out += ["", "Every benchmark of the run (median; wall and CPU time per operation, then its counters):", "",
            "| program | benchmark | wall | CPU | counters |", "|---|---|---|---|---|"]
    out += everything(runs)
    out += ["", END]
    with open(readme) as f:
        text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + "\n".join(out) + tail
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(out) + "\n"
    with open(readme, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
