"""The closing table of bench/run: every figure a benchmark printed beside its baseline, and
every target's verdict, read from the benchmarks' saved outputs.

A row is a line that states a verdict or a ratio or multiple of a baseline. Verdict words are
read in any letter case: "met", and "missed", "not met" or "unmet" (all counted as missed); a
line that states a verdict is a row even without a figure, so a missed target can never drop out
of the table. A benchmark's own closing line ("overall: ...") repeats its verdicts and is left out. A
benchmark that failed is a row of its own and is counted apart.

Usage: python3 bench/summary.py OUTPUT_DIR NAME...   (OUTPUT_DIR/NAME.txt per benchmark)
"""
import re
import sys

VERDICT = re.compile(r"\b(not\s+met|unmet|missed|met)\b", re.IGNORECASE)
RATIO = re.compile(r"(\bratio\b|\d[\d.]*x\b|x baseline|/ cat:)")
FAILED = re.compile(r"^benchmark failed with status (\d+)")


def verdicts(text):
    """The verdict words of a line in order, each as "met" or "missed"."""
    return ["met" if m.group(1).lower() == "met" else "missed" for m in VERDICT.finditer(text)]


def rows(name, lines):
    """(benchmark, figure, verdicts, failed) for each row of one benchmark's output."""
    found = []
    for line in lines:
        text = " ".join(line.split())
        if FAILED.match(text):
            found.append((name, text, [], True))
            continue
        if text.lower().startswith("overall:"):
            continue
        words = verdicts(text)
        if words or (re.search(r"\d", text) and RATIO.search(text)):
            found.append((name, text, words, False))
    return found


def table(outputs):
    """The table's lines for [(name, lines)], and the counts {met, missed, failed}."""
    out = ["| benchmark | figure (as printed) | verdict |", "|---|---|---|"]
    count = {"met": 0, "missed": 0, "failed": 0}
    for name, lines in outputs:
        found = rows(name, lines)
        if not found:
            out.append(f"| {name} | (no figure printed) | |")
        for bench, text, words, failed in found:
            if failed:
                count["failed"] += 1
                shown = "benchmark failed"
            else:
                for w in words:
                    count[w] += 1
                shown = ", ".join(words) if words else "(no target)"
            out.append(f"| {bench} | {text.replace('|', '/')} | {shown} |")
    tail = f"targets: {count['met']} met, {count['missed']} missed"
    if count["failed"]:
        tail += f"; {count['failed']} benchmark(s) failed"
    out += ["", tail]
    return out, count


def main(argv):
    out_dir, names = argv[1], argv[2:]
    outputs = []
    for name in names:
        with open(f"{out_dir}/{name}.txt", errors="replace") as f:
            outputs.append((name, f.readlines()))
    lines, _ = table(outputs)
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv)
