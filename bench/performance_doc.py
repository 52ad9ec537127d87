#!/usr/bin/env python3
"""Writes docs/performance.md from what bench/run measured.

    performance_doc.py OUTPUT COMMANDS SECONDS [QUICK]

OUTPUT holds the benchmark programs' "ratio" and "row" lines, COMMANDS the
commands that printed them. The notes in bench/performance_notes.md, written
by hand, follow the tables.
"""
import datetime
import os
import platform
import subprocess
import sys


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    try:
        wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        wine = "not found"
    return [
        ("CPU", model),
        ("logical CPUs (nproc)", str(os.cpu_count())),
        ("kernel", platform.release()),
        ("Wine", wine),
        ("measured", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
    ]


def parse(output):
    ratios, rows = [], []
    with open(output) as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("ratio "):
                fields = line.split()
                goal = fields[4]
                ratios.append({
                    "name": fields[1],
                    "value": fields[2],
                    "goal": goal,
                    "met": "not met" not in line,
                })
            elif line.startswith("row "):
                name, _, rest = line[4:].partition(" | ")
                cells = [cell.strip() for cell in rest.split(" | ")]
                rows.append([name] + (cells + ["", "", ""])[:3])
    return ratios, rows


def main():
    output, commands, seconds = sys.argv[1:4]
    quick = len(sys.argv) > 4 and sys.argv[4] != ""
    ratios, rows = parse(output)
    with open(commands) as lines:
        run = [line.strip() for line in lines if line.strip()]
    out = ["# Performance", ""]
    out.append("Each comparison runs the library, loaded as a host loads it, beside a raw baseline doing the "
               "same work with plain sockets, in the same run. VALUE is library throughput over baseline "
               "throughput (or baseline latency over library latency): higher is better, 1.0 is parity. "
               "Goals written `<=` are limits met from below (a time, a percentage, a growth factor).")
    out.append("")
    if quick:
        out += ["**A quick run (`--quick`): smaller amounts, figures for a smoke test only.**", ""]
    out += ["## Machine", "", "| | |", "|---|---|"]
    out += ["| %s | %s |" % pair for pair in machine()]
    out += ["", "## Commands", "", "```sh", "bench/run" + (" --quick" if quick else "")]
    out.append("# inside a private network namespace (scripts/sandbox.sh), Wine with its own prefix:")
    out += run
    out += ["```", "", "The whole run took %s s." % seconds, ""]
    out += ["## Ratios", "", "| comparison | value | goal | |", "|---|---:|---:|---|"]
    for r in ratios:
        out.append("| %s | %s | %s | %s |" % (r["name"], r["value"], r["goal"], "met" if r["met"] else "**not met**"))
    out += ["", "## Measured figures", "", "| comparison | what | library | baseline |", "|---|---|---|---|"]
    for row in rows:
        out.append("| %s |" % " | ".join(row))
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance_notes.md")
    if os.path.exists(notes):
        with open(notes) as text:
            out += ["", text.read().rstrip()]
    print("\n".join(out))


if __name__ == "__main__":
    main()
