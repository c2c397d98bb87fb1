"""bench/run's reading of the program's phase logs: the lines it takes and
refuses, the run order of phases that only some runs have, the parse rate.

usage: run_test.py [TEST_NAME ...]
"""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

# No bytecode cache beside the script in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(HERE, "run"))
spec = importlib.util.spec_from_loader("bench_run", loader)
bench = importlib.util.module_from_spec(spec)
loader.exec_module(bench)


def log_of(*names, parsed=None):
    return [(name, 0.5) for name in names], parsed


class PhaseLogs(unittest.TestCase):
    def test_a_log_reads_in_order_and_a_bad_line_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "2rank.phases.0")
            with open(path, "w") as f:
                f.write("total 1.250000\ngridLoad 0.500000\ngridParse 0.250000\nparseBytes 1000000\n")
            self.assertEqual(bench.read_phase_log(path),
                             ([("total", 1.25), ("gridLoad", 0.5), ("gridParse", 0.25)], 1000000))
            self.assertEqual(bench.parse_rate(bench.read_phase_log(path)), 4.0)
            self.assertIsNone(bench.read_phase_log(os.path.join(folder, "2rank.phases.1")))
            for bad in ("gridLoad\n", "gridLoad 0.5 s\n", "gridLoad fast\n", "parseBytes 1.5\n"):
                with open(path, "w") as f:
                    f.write(bad)
                with self.assertRaises(bench.RunFailure, msg=bad):
                    bench.read_phase_log(path)

    def test_phases_of_some_runs_keep_their_place_and_the_whole_run_comes_last(self):
        alone = log_of("total", "mpiStart", "gridLoad", "gridHead", "gridParse", "elementLoop")
        shared = log_of("total", "mpiStart", "gridLoad", "gridHead", "gridWindow", "gridParse", "elementLoop")
        expected = ["mpiStart", "gridLoad", "gridHead", "gridWindow", "gridParse", "elementLoop", "total"]
        self.assertEqual(bench.phase_order([alone, shared]), expected)
        self.assertEqual(bench.phase_order([shared, alone]), expected)
        self.assertEqual(bench.phase_order([]), [])

    def test_parse_rate_needs_bytes_and_a_parse_time(self):
        cases = [
            ("no log", None, None),
            ("no bytes", log_of("gridParse"), None),
            ("no parse phase", log_of("gridLoad", parsed=10), None),
            ("bytes over seconds, in MB/s", log_of("gridParse", parsed=2000000), 4.0),
        ]
        for label, log, rate in cases:
            self.assertEqual(bench.parse_rate(log), rate, label)


if __name__ == "__main__":
    unittest.main()
