#!/usr/bin/env python3
"""Writes docs/performance.md from what bench/run measured.

    performance_doc.py [--chart PNG] OUTPUT COMMANDS SECONDS [QUICK]

OUTPUT holds the benchmark programs' "ratio" and "row" lines, COMMANDS the
commands that printed them. The notes in bench/performance_notes.md, written
by hand, follow the tables. With --chart, gnuplot draws the ratios met from
below as bars into PNG, which the document shows beside the table (the two
are meant to sit in one directory).
"""
import datetime
import math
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


CHART_SCRIPT = """\
set terminal pngcairo size 900,%(height)d font "sans,10" background rgb "white"
set output "%(path)s"
set termoption noenhanced
set logscale x 2
set xrange [%(low)g:%(high)g]
set yrange [-0.7:%(top)g]
set xlabel "library over baseline (higher is better; log scale)"
set ytics nomirror scale 0 font ",9"
set xtics nomirror
set grid xtics lc rgb "#dddddd"
set key off
set border 3
set style fill solid 0.85 noborder
set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb "#1565c0" front
set tmargin 2
set label "parity" at 1, graph 1 center offset 0, 0.8 font ",10" textcolor rgb "#1565c0" front
$ratios << EOD
%(data)s
EOD
plot $ratios using 2:0:(%(low)g):2:($0-0.38):($0+0.38):4:ytic(1) with boxxyerror lc rgb variable, \\
     $ratios using 3:($0-0.45):(0):(0.9) with vectors nohead lw 2 lc rgb "#222222"
"""


def chart(ratios, path):
    """Draws the ratios that are met from below (bars; the goal a black tick),
    top to bottom in the table's order. Limits such as `<=5` measure something
    else (a time, a growth) and stay in the table only. False without gnuplot."""
    shown = [r for r in ratios if not r["goal"].startswith("<=")][::-1]
    if not shown:
        return False
    values = [max(float(r["value"]), 1e-3) for r in shown] + [float(r["goal"]) for r in shown] + [1.0]
    low = 2 ** math.floor(math.log2(min(values) * 0.9))
    high = 2 ** math.ceil(math.log2(max(values) * 1.1))
    data = "\n".join('"%s" %g %g 0x%s' % (r["name"], max(float(r["value"]), low), float(r["goal"]),
                                            "2e7d32" if r["met"] else "c62828") for r in shown)
    script = CHART_SCRIPT % {"height": 80 + 18 * len(shown), "path": path, "low": low, "high": high,
                             "top": len(shown) - 0.3, "data": data}
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as failure:
        print("performance_doc.py: no chart: %s" % failure, file=sys.stderr)
        return False
    return True


def main():
    arguments = sys.argv[1:]
    chart_path = None
    if arguments[:1] == ["--chart"]:
        chart_path, arguments = arguments[1], arguments[2:]
    output, commands, seconds = arguments[:3]
    quick = len(arguments) > 3 and arguments[3] != ""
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
    out += ["## Ratios", ""]
    if chart_path and chart(ratios, chart_path):
        out += ["![Each ratio met from below as a bar, green when its goal (the black tick) is met and red "
                "when not; the blue line is parity](%s)" % os.path.basename(chart_path), ""]
    out += ["| comparison | value | goal | |", "|---|---:|---:|---|"]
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
