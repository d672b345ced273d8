#!/usr/bin/env python3
"""Collects a cohort run into one table: a CSV and a self-contained HTML page.

Usage: summarise.py OUTPUT_FOLDER table.csv CASE [CASE ...]

Writes table.csv (one row per case plus a mean row) and, beside it, the same
name with .html (the table and each case's steps and picture, embedded).
Reads, under OUTPUT_FOLDER, for each case N:
  logs/caseN/RULE.status   threads, exit status and peak memory of each step
                           (written by run_step.py);
  logs/caseN/RULE.log      the TRE lines of vorlithscore (score_initial,
                           score), the Jacobian line of vorlithwarp (warp), and
                           a failed step's last line;
  benchmarks/caseN/RULE.tsv  Snakemake's seconds (s) and max_rss (MB);
  caseN/view.png           the picture.
A case is "ok" when every step ended with status 0 and its results are there,
"failed" when a step ended otherwise (the first such step in the order of the
run, with its log's last line), and "incomplete" when steps did not run.
Figures that are not found stay empty; the mean row averages the cases that
have the figure.
"""
import base64
import csv
import html
import os
import re
import sys

TRE = re.compile(
    r"Average TRE for case#(\d+): +(-?[\d.]+|nan|-?inf) mm, median: +(-?[\d.]+|nan|-?inf) mm, "
    r"maximum: +(-?[\d.]+|nan|-?inf) mm"
)
NUMBER = r"(-?[\d.]+|-?nan|-?inf)"
# vorlithwarp's line, also as it reads with -m (inside the mask) or -F (with
# the mean, which the table leaves out).
JACOBIAN = re.compile(
    rf"Jacobian determinant(?: inside the mask \(\d+ voxels\))?: min {NUMBER}, max {NUMBER}, "
    rf"(?:mean (?:-?[\d.]+|-?nan|-?inf), )?std of log {NUMBER}, folding {NUMBER}% of voxels"
)
# Timed steps, in the table's column order.
RULES = ["prep", "mask", "register", "warp", "score_initial", "score", "view"]
# Every step in the order a case runs them (synthesise only with synthetic data).
ORDER = ["synthesise", "prep", "mask", "identity", "score_initial", "register", "warp", "score", "view"]
REQUIRED = ORDER[1:]
# A case's results: present only when its last steps succeeded.
RESULTS = ["view.png", "score_initial.done", "score.done"]

FIGURES = (
    ["initial_mean_mm", "initial_median_mm", "initial_max_mm", "mean_mm", "median_mm", "max_mm"]
    + ["jacobian_min", "jacobian_max", "jacobian_std_log", "jacobian_folding_percent"]
    + [f"{rule}_{what}" for rule in RULES for what in ("s", "threads", "max_rss_mb")]
    + ["total_s", "peak_rss_mb"]
)
COLUMNS = ["case", "status", "failure"] + FIGURES


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def last_line(path):
    lines = [line.strip() for line in read_text(path).splitlines() if line.strip()]
    return lines[-1] if lines else "(empty log)"


def last_match(pattern, text):
    found = pattern.findall(text)
    return found[-1] if found else None


def read_status(path):
    """The key/value lines of a step's status file, or None without one."""
    text = read_text(path)
    if not text:
        return None
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        fields[key] = value.strip()
    return fields


def benchmark(path):
    """Mean s and max_rss (MB) of a Snakemake benchmark file's rows."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
    except OSError:
        return None, None

    def mean(column):
        values = []
        for r in rows:
            try:
                values.append(float(r.get(column)))
            except (TypeError, ValueError):
                pass
        return sum(values) / len(values) if values else None

    return mean("s"), mean("max_rss")


def failure_text(step, status, log):
    ended = status.get("exit", "")
    if ended == "running":
        how = "did not finish (killed from outside, e.g. for memory or time, or still running)"
    elif ended.startswith("signal"):
        how = f"was ended by {ended}"
    else:
        how = f"exited with status {ended}"
    text = f"{step} {how}: {last_line(log)}"
    if status.get("slurm_job"):
        text += f" (SLURM job {status['slurm_job']})"
    return text


def case_row(folder, case):
    logs = os.path.join(folder, "logs", f"case{case}")
    row = {"case": str(case)}
    statuses = {step: read_status(os.path.join(logs, f"{step}.status")) for step in ORDER}

    failed = [s for s in ORDER if statuses[s] and statuses[s].get("exit") != "0"]
    missing = [s for s in REQUIRED if not statuses[s]]
    results_there = all(os.path.exists(os.path.join(folder, f"case{case}", r)) for r in RESULTS)
    if failed:
        row["status"] = "failed"
        row["failure"] = failure_text(failed[0], statuses[failed[0]], os.path.join(logs, f"{failed[0]}.log"))
    elif missing or not results_there:
        row["status"] = "incomplete"
        row["failure"] = "not run: " + ", ".join(missing) if missing else "results missing"
    else:
        row["status"] = "ok"
        row["failure"] = ""

    for prefix, rule in (("initial_", "score_initial"), ("", "score")):
        tre = last_match(TRE, read_text(os.path.join(logs, f"{rule}.log")))
        if tre:
            row[f"{prefix}mean_mm"], row[f"{prefix}median_mm"], row[f"{prefix}max_mm"] = map(float, tre[1:])
    jacobian = last_match(JACOBIAN, read_text(os.path.join(logs, "warp.log")))
    if jacobian:
        keys = ["jacobian_min", "jacobian_max", "jacobian_std_log", "jacobian_folding_percent"]
        row.update(zip(keys, map(float, jacobian)))

    total, peak = None, None
    for rule in RULES:
        s, rss = benchmark(os.path.join(folder, "benchmarks", f"case{case}", f"{rule}.tsv"))
        if s is not None:
            row[f"{rule}_s"] = s
            total = s if total is None else total + s
        if rss is not None:
            row[f"{rule}_max_rss_mb"] = rss
        status = statuses[rule] or {}
        if status.get("threads", "").isdigit():
            row[f"{rule}_threads"] = int(status["threads"])
        exact = status.get("peak_rss_kb", "")
        step_peak = int(exact) / 1024 if exact.isdigit() else rss
        if step_peak is not None:
            peak = step_peak if peak is None else max(peak, step_peak)
    if total is not None:
        row["total_s"] = total
    if peak is not None:
        row["peak_rss_mb"] = peak
    row["_statuses"] = statuses
    return row


def formatted(column, value):
    if value is None or value == "":
        return ""
    if isinstance(value, str):
        return value
    if column.endswith("_threads"):
        return f"{value:g}" if isinstance(value, float) else str(value)
    if column.endswith("_mm"):
        return f"{value:.3f}"
    if column.endswith("_s") or column.endswith("_mb"):
        return f"{value:.2f}" if column.endswith("_s") else f"{value:.0f}"
    if column == "jacobian_folding_percent":
        return f"{value:.3f}"
    return f"{value:.4f}"


def mean_row(rows):
    mean = {"case": "mean", "status": f"{sum(r['status'] == 'ok' for r in rows)} of {len(rows)} ok", "failure": ""}
    for column in FIGURES:
        values = [r[column] for r in rows if column in r]
        if values:
            mean[column] = sum(values) / len(values)
    return mean


def write_csv(path, rows):
    temporary = path + ".part"
    with open(temporary, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(COLUMNS)
        for row in rows:
            writer.writerow([formatted(c, row.get(c)) for c in COLUMNS])
    os.replace(temporary, path)


STYLE = """body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: right; }
th { background: #eee; }
td.text { text-align: left; }
tr.failed td { background: #fdd; }
tr.incomplete td { background: #ffd; }
img { max-width: 100%; border: 1px solid #bbb; }"""

OVERVIEW = [
    ("case", "case"), ("status", "status"),
    ("initial_mean_mm", "TRE before: mean mm"), ("initial_median_mm", "median mm"), ("initial_max_mm", "max mm"),
    ("mean_mm", "TRE after: mean mm"), ("median_mm", "median mm"), ("max_mm", "max mm"),
    ("jacobian_min", "Jacobian min"), ("jacobian_max", "max"), ("jacobian_std_log", "std of log"),
    ("jacobian_folding_percent", "folding %"), ("total_s", "run time s"), ("peak_rss_mb", "peak memory MB"),
]


def cell(text, css=""):
    attribute = f' class="{css}"' if css else ""
    return f"<td{attribute}>{html.escape(text)}</td>"


def case_section(folder, row, page_dir):
    case = row["case"]
    parts = [f'<h2 id="case{case}">Case {html.escape(case)}: {html.escape(row["status"])}</h2>']
    if row.get("failure"):
        parts.append(f"<p>{html.escape(row['failure'])}</p>")
    parts.append("<table><tr><th>step</th><th>exit</th><th>threads</th><th>s</th>"
                 "<th>max_rss MB (sampled)</th><th>peak MB</th><th>log</th></tr>")
    for step in ORDER:
        status = row["_statuses"].get(step)
        if status is None and step == "synthesise":
            continue
        status = status or {}
        peak = status.get("peak_rss_kb", "")
        link = os.path.relpath(os.path.join(folder, "logs", f"case{case}", f"{step}.log"), page_dir)
        parts.append(
            "<tr>" + cell(step, "text") + cell(status.get("exit", "not run"), "text")
            + cell(status.get("threads", "")) + cell(formatted(f"{step}_s", row.get(f"{step}_s")))
            + cell(formatted(f"{step}_max_rss_mb", row.get(f"{step}_max_rss_mb")))
            + cell(f"{int(peak) / 1024:.0f}" if peak.isdigit() else "")
            + f'<td class="text"><a href="{link}">{html.escape(link)}</a></td></tr>'
        )
    parts.append("</table>")
    picture = os.path.join(folder, f"case{case}", "view.png")
    try:
        with open(picture, "rb") as f:
            data = base64.b64encode(f.read()).decode("ascii")
        parts.append(f'<p><img alt="case {html.escape(case)}" src="data:image/png;base64,{data}"></p>')
    except OSError:
        parts.append("<p>No picture.</p>")
    return "\n".join(parts)


def write_html(path, folder, rows, mean):
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           f"<title>vorlith cohort: {html.escape(os.path.abspath(folder))}</title>",
           f"<style>\n{STYLE}\n</style></head><body>",
           f"<h1>vorlith cohort run in {html.escape(os.path.abspath(folder))}</h1>",
           "<table><tr>" + "".join(f"<th>{html.escape(t)}</th>" for _, t in OVERVIEW) + "<th>failure</th></tr>"]
    for row in rows + [mean]:
        css = row["status"] if row["status"] in ("failed", "incomplete") else ""
        cells = []
        for column, _ in OVERVIEW:
            text = formatted(column, row.get(column))
            if column == "case" and row["case"] != "mean":
                cells.append(f'<td><a href="#case{html.escape(text)}">{html.escape(text)}</a></td>')
            else:
                cells.append(cell(text, "text" if column == "status" else ""))
        cells.append(cell(row.get("failure", ""), "text"))
        out.append(f'<tr class="{css}">' + "".join(cells) + "</tr>")
    out.append("</table>")
    page_dir = os.path.dirname(os.path.abspath(path))
    out.extend(case_section(folder, row, page_dir) for row in rows)
    out.append("</body></html>")
    temporary = path + ".part"
    with open(temporary, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(temporary, path)


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder, table, cases = argv[1], argv[2], argv[3:]
    rows = [case_row(folder, case) for case in cases]
    mean = mean_row(rows)
    page = (table[:-4] if table.endswith(".csv") else table) + ".html"
    write_csv(table, rows + [mean])
    write_html(page, folder, rows, mean)
    failed = [r["case"] for r in rows if r["status"] != "ok"]
    print(f"{len(rows)} cases summarised in {table} and {page}"
          + (f"; not ok: {', '.join(failed)}" if failed else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
