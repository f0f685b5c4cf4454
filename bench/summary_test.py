"""bench/summary.py on recorded benchmark outputs (bench/testdata): every verdict word is read,
in any letter case, and a missed target is never shown or counted as met."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import summary  # noqa: E402

DATA = os.path.join(HERE, "testdata")


def recorded(name):
    with open(os.path.join(DATA, name + ".txt")) as f:
        return name, f.readlines()


def verdict_column(lines, needle):
    matches = [line for line in lines if needle in line]
    assert len(matches) == 1, (needle, matches)
    return matches[0].rsplit("|", 2)[1].strip()


class VerdictWords(unittest.TestCase):
    def test_each_word_in_any_case(self):
        cases = [
            ("floor: MISSED", ["missed"]),
            ("floor: Missed", ["missed"]),
            ("target >= 50,000/s: NOT met", ["missed"]),
            ("target not  met", ["missed"]),
            ("target unmet", ["missed"]),
            ("reference: met; floor: missed", ["met", "missed"]),
            ("CPU: Met", ["met"]),
            ("metric 3 of a metre, submitted", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(summary.verdicts(text), expected)


class Table(unittest.TestCase):
    def setUp(self):
        names = ["forge_bench", "startup_bench", "nginx_bench", "url_bench", "quiet_bench"]
        self.lines, self.count = summary.table([recorded(n) for n in names])

    def test_a_missed_target_is_never_shown_as_met(self):
        self.assertEqual(verdict_column(self.lines, "verdict sequential"), "met, missed")
        self.assertEqual(verdict_column(self.lines, "VmRSS"), "missed")
        self.assertEqual(verdict_column(self.lines, "248,432"), "missed")
        self.assertEqual(verdict_column(self.lines, "verdict stateless tools/list"),
                         "missed, missed")

    def test_a_verdict_without_a_figure_stays_a_row(self):
        self.assertEqual(verdict_column(self.lines, "target unmet"), "missed")

    def test_figures_without_target_and_the_benchmarks_own_summary(self):
        self.assertEqual(verdict_column(self.lines, "ratio 1.93"), "(no target)")
        self.assertEqual(verdict_column(self.lines, "nginx return 200 tools/list 59700"),
                         "(no target)")
        self.assertFalse(any("overall:" in line for line in self.lines))
        self.assertIn("| quiet_bench | (no figure printed) | |", self.lines)
        # A "|" inside a figure cannot open a column of its own.
        self.assertEqual(verdict_column(self.lines, "verdict legacy / tools/list"), "met, met")

    def test_counts(self):
        # forge 4 met 1 missed; startup 1 met 3 missed; nginx 2 met 2 missed.
        self.assertEqual(self.count, {"met": 7, "missed": 6, "failed": 1})
        self.assertEqual(self.lines[-1], "targets: 7 met, 6 missed; 1 benchmark(s) failed")
        self.assertEqual(verdict_column(self.lines, "benchmark failed"), "benchmark failed")

    def test_command_line(self):
        run = subprocess.run([sys.executable, os.path.join(HERE, "summary.py"), DATA,
                              "forge_bench", "quiet_bench"],
                             capture_output=True, text=True, check=True)
        self.assertTrue(run.stdout.rstrip().endswith("targets: 4 met, 1 missed"), run.stdout)


if __name__ == "__main__":
    unittest.main()
