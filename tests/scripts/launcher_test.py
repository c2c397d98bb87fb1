"""scripts/terrain-heights-run around the built program: names of any length
in bytes, the output folder, signals that end the job, the coverage warning
and usage errors.

usage: launcher_test.py LAUNCHER TERRAIN_HEIGHTS MPIEXEC EXAMPLE_DIR [TEST_NAME ...]

EXAMPLE_DIR holds mesh.grd, dem.asc and dem.bin (examples/small).
"""

import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LAUNCHER = PROGRAM = MPIEXEC = EXAMPLE = None  # set from the command line
INPUTS = ("mesh.grd", "dem.asc", "dem.bin")


def utf8_name(length, tail=""):
    """A folder name of `length` bytes, mostly two-byte characters, ending with `tail`."""
    body = length - len(tail.encode())
    return "é" * (body // 2) + "a" * (body % 2) + tail


def names_in(folder):
    return sorted(os.listdir(folder))


class LauncherTest(unittest.TestCase):
    reference = None

    @classmethod
    def setUpClass(cls):
        # The result of a plain run on short names, for comparison.
        with tempfile.TemporaryDirectory() as scratch:
            for name in INPUTS:
                shutil.copy(os.path.join(EXAMPLE, name), scratch)
            env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
            subprocess.run([MPIEXEC, "-n", "1", PROGRAM, "mesh.grd", "out.grd", "dem.asc", "dem.bin"],
                           cwd=scratch, env=env, check=True, stdout=subprocess.DEVNULL, timeout=120)
            with open(os.path.join(scratch, "bathy_topo.out"), "rb") as f:
                cls.reference = f.read()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="terrain_launcher_")
        self.caller = os.path.join(self.scratch, "caller")
        self.tmp = os.path.join(self.scratch, "tmp")
        os.mkdir(self.caller)
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TERRAIN_HEIGHTS=PROGRAM, MPIEXEC=MPIEXEC, TMPDIR=self.tmp)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def inputs_in(self, folder):
        path = os.path.join(self.caller, folder)
        os.makedirs(path, exist_ok=True)
        for name in INPUTS:
            shutil.copy(os.path.join(EXAMPLE, name), path)
        return path

    def launch(self, *args, env=None):
        return subprocess.run([LAUNCHER, *args], cwd=self.caller, env=env or self.env,
                              capture_output=True, text=True, timeout=300)

    def assert_result_in(self, folder, label):
        path = os.path.join(folder, "bathy_topo.out")
        self.assertTrue(os.path.exists(path), f"{label}: no bathy_topo.out in {folder}")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.reference, f"{label}: bathy_topo.out differs")

    def assert_no_temporaries(self, label, *folders):
        self.assertEqual(names_in(self.tmp), [], f"{label}: left in TMPDIR")
        for folder in folders:
            left = [n for n in names_in(folder) if n.startswith(".terrain-run")]
            self.assertEqual(left, [], f"{label}: left in {folder}")

    def test_names_are_measured_in_bytes_and_long_ones_work(self):
        # Folder names in bytes: 80 and 81 around the program's limit, 90
        # bytes in 45 characters (which a count of characters would pass and
        # the program cut inside a character), 200 and a deep path beyond it.
        rows = [
            ("80 bytes, passed as it is", utf8_name(80 - len("/mesh.grd"))),
            ("81 bytes", utf8_name(81 - len("/mesh.grd"))),
            ("45 characters, 90 bytes", "é" * 45),
            ("200 bytes", utf8_name(200 - len("/mesh.grd"))),
            ("deep path of 600 bytes", "/".join([utf8_name(100)] * 6)),
        ]
        for label, folder in rows:
            with self.subTest(label):
                self.inputs_in(folder)
                ranks = "2" if label == "200 bytes" else "1"
                names = [f"{folder}/{n}" for n in ("mesh.grd", "made.grd", "dem.asc", "dem.bin")]
                run = self.launch("-n", ranks, *names)
                self.assertEqual(run.returncode, 0, f"{label}: {run.stderr}")
                self.assert_result_in(self.caller, label)
                self.assertTrue(os.path.exists(os.path.join(self.caller, folder, "made.grd")),
                                f"{label}: output grid not created at its name")
                if label.startswith("80 bytes"):
                    self.assertIn(names[0], run.stdout, f"{label}: name not passed unchanged")
                self.assert_no_temporaries(label, self.caller)
                os.remove(os.path.join(self.caller, "bathy_topo.out"))

    def test_long_file_names_in_a_short_folder(self):
        # Too long for a link to their folder: links to the files themselves,
        # and the missing output grid is still created at its own name.
        folder = self.inputs_in("in")
        long_names = {n: utf8_name(90, "." + n) for n in INPUTS}
        for short, long in long_names.items():
            os.rename(os.path.join(folder, short), os.path.join(folder, long))
        output_grid = utf8_name(100, ".grd")
        run = self.launch("in/" + long_names["mesh.grd"], "in/" + output_grid,
                          "in/" + long_names["dem.asc"], "in/" + long_names["dem.bin"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_result_in(self.caller, "long file names")
        self.assertTrue(os.path.isfile(os.path.join(folder, output_grid)))
        self.assert_no_temporaries("long file names", self.caller)

    def test_dashes_and_trailing_blanks_in_names(self):
        folder = self.inputs_in("in")
        os.rename(os.path.join(folder, "mesh.grd"), os.path.join(folder, "-mesh.grd "))
        os.rename(os.path.join(folder, "dem.asc"), os.path.join(self.caller, "-dem.asc"))
        run = self.launch("--", "in/-mesh.grd ", "out.grd", "-dem.asc", "in/dem.bin")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_result_in(self.caller, "names with dashes and a trailing blank")
        self.assert_no_temporaries("dashes", self.caller)

    def test_a_failure_under_a_linked_name_says_what_the_link_stood_for(self):
        folder = utf8_name(120)
        self.inputs_in(folder)
        os.remove(os.path.join(self.caller, folder, "mesh.grd"))
        run = self.launch(*[f"{folder}/{n}" for n in ("mesh.grd", "out.grd", "dem.asc", "dem.bin")])
        self.assertEqual(run.returncode, 4, run.stderr)
        self.assertIn("mesh.grd", run.stderr)
        self.assertIn(os.path.join(os.path.realpath(self.caller), folder), run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.caller, "bathy_topo.out")))
        self.assert_no_temporaries("failure", self.caller)

    def test_output_folder_receives_bathy_topo_out_and_nothing_else(self):
        self.inputs_in("in")
        out = os.path.join(self.caller, "out")
        os.mkdir(out)
        # An earlier result in the caller's folder is not this run's to replace.
        with open(os.path.join(self.caller, "bathy_topo.out"), "w") as f:
            f.write("earlier\n")
        for label, option in (("-o DIR", ["-o", "out"]), ("-oDIR", ["-oout"]),
                              ("absolute DIR", ["-o", out])):
            with self.subTest(label):
                run = self.launch("-n", "2", *option, "in/mesh.grd", "made.grd", "in/dem.asc",
                                  "in/dem.bin")
                self.assertEqual(run.returncode, 0, f"{label}: {run.stderr}")
                self.assert_result_in(out, label)
                self.assertEqual(names_in(out), ["bathy_topo.out"], label)
                # Relative names keep their meaning in the caller's folder.
                self.assertTrue(os.path.exists(os.path.join(self.caller, "made.grd")), label)
                with open(os.path.join(self.caller, "bathy_topo.out")) as f:
                    self.assertEqual(f.read(), "earlier\n", label)
                self.assert_no_temporaries(label, out)
                os.remove(os.path.join(out, "bathy_topo.out"))

    def test_usage_errors_exit_2_and_start_nothing(self):
        self.inputs_in("in")
        with open(os.path.join(self.caller, "a_file"), "w"):
            pass
        names = ["in/mesh.grd", "out.grd", "in/dem.asc", "in/dem.bin"]
        rows = [
            ("no names", [], "4 file names expected, 0 given"),
            ("three names", names[:3], "4 file names expected, 3 given"),
            ("five names", names + ["x"], "4 file names expected, 5 given"),
            ("zero ranks", ["-n", "0", *names], "RANKS must be a positive integer"),
            ("ranks not a number", ["-n", "two", *names], "RANKS must be a positive integer"),
            ("option without its value", ["-n"], "option -n needs a value"),
            ("unknown option", ["-x", *names], "unknown option '-x'"),
            ("missing output folder", ["-o", "nowhere", *names], "'nowhere' does not exist"),
            ("output folder is a file", ["-o", "a_file", *names], "'a_file' is not a folder"),
            ("line break in a name", ["in/mesh.grd", "out\n.grd", *names[2:]],
             "output grid holds a line break"),
            ("empty name", ["in/mesh.grd", "out.grd", "", "in/dem.bin"], "ASCII DEM is empty"),
        ]
        for label, args, message in rows:
            with self.subTest(label):
                run = self.launch(*args)
                self.assertEqual(run.returncode, 2, f"{label}: {run.stderr}")
                self.assertIn(message, run.stderr, label)
                self.assertEqual(run.stdout, "", label)
                self.assertEqual(names_in(self.caller), ["a_file", "in"], label)
                self.assert_no_temporaries(label, self.caller)
        for option in ("-h", "--help"):
            run = self.launch(option)
            self.assertEqual(run.returncode, 0, option)
            self.assertIn("usage: terrain-heights-run", run.stdout, option)

    def test_coverage_warning_is_passed_on_and_never_fails_the_run(self):
        self.inputs_in("in")
        checker = os.path.join(self.scratch, "checker")
        names = ["in/mesh.grd", "out.grd", "in/dem.asc", "in/dem.bin"]
        rows = [
            # (label, checker's script, expected on the launcher's stderr, not expected)
            ("warning", 'echo "summary line"; echo "warning: no element lies inside the raster" >&2',
             "warning: no element lies inside the raster", "summary line"),
            ("checker fails", 'echo "cannot read the mesh" >&2; exit 4', None,
             "cannot read the mesh"),
        ]
        for label, script, expected, unexpected in rows:
            with self.subTest(label):
                with open(checker, "w") as f:
                    # The checker gets the mesh, the header and the samples.
                    f.write('#!/bin/sh\n[ "$*" = "--coverage-only -- %s %s %s" ] || '
                            '{ echo "checker called with: $*" >&2; exit 0; }\n%s\n'
                            % (names[0], names[2], names[3], script))
                os.chmod(checker, 0o755)
                run = self.launch(*names, env=dict(self.env, TERRAIN_CHECK_GRID=checker))
                self.assertEqual(run.returncode, 0, f"{label}: {run.stderr}")
                self.assertNotIn("checker called with", run.stderr, label)
                if expected:
                    self.assertIn(expected, run.stderr, label)
                self.assertNotIn(unexpected, run.stderr + run.stdout, label)
                self.assert_result_in(self.caller, label)
                self.assert_no_temporaries(label, self.caller)

    def test_the_built_checker_warns_of_a_mesh_beside_the_raster(self):
        checker = os.path.join(os.path.dirname(PROGRAM), "..", "..", "tools", "terrain_check_grid")
        if not os.access(checker, os.X_OK):
            self.skipTest("the tools are not built")
        folder = self.inputs_in("in")
        # The same mesh ten degrees east: no element inside the raster.
        with open(os.path.join(folder, "mesh.grd")) as f:
            lines = f.read().splitlines()
        num_nodes = int(lines[1].split()[1])
        for i in range(2, 2 + num_nodes):
            number, x, y, depth = lines[i].split()
            lines[i] = f"{number} {float(x) + 10.0!r} {y} {depth}"
        with open(os.path.join(folder, "mesh.grd"), "w") as f:
            f.write("\n".join(lines) + "\n")
        run = self.launch("in/mesh.grd", "out.grd", "in/dem.asc", "in/dem.bin")
        self.assertEqual(run.returncode, 0, run.stderr)
        warnings = [line for line in run.stderr.splitlines() if line.startswith("terrain_check_grid:")]
        self.assertEqual(len(warnings), 1, run.stderr)
        self.assertIn("lies inside the raster", warnings[0])
        self.assert_no_temporaries("built checker", self.caller)

    # --- Signals -------------------------------------------------------------

    def processes_in(self, folder):
        """Live processes whose working folder lies in `folder`."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if state != "Z" and (cwd == folder or cwd.startswith(folder + "/")):
                found.append(f"{pid} {command}")
        return found

    def run_stopped_by(self, sig, delay, ranks):
        """Starts a run whose input grid is a FIFO nobody writes, sends `sig`
        after `delay` seconds (None: once every rank is up) and checks that
        the job ended with the launcher and left nothing behind."""
        label = f"{sig.name} after {'ranks start' if delay is None else f'{delay} s'}"
        folder = utf8_name(100)
        self.inputs_in(folder)
        fifo = os.path.join(self.caller, folder, "mesh.grd")
        os.remove(fifo)
        os.mkfifo(fifo)
        out = os.path.join(self.scratch, "out")
        os.mkdir(out)
        launcher = subprocess.Popen(
            [LAUNCHER, "-n", str(ranks), "-o", out,
             *[f"{folder}/{n}" for n in ("mesh.grd", "out.grd", "dem.asc", "dem.bin")]],
            cwd=self.caller, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if delay is None:
                program = os.path.realpath(PROGRAM)
                deadline = time.monotonic() + 60
                while sum(program in p for p in self.processes_in(out)) < ranks:
                    self.assertLess(time.monotonic(), deadline, f"{label}: ranks never started")
                    time.sleep(0.05)
                time.sleep(0.2)
            else:
                time.sleep(delay)
            launcher.send_signal(sig)
            _, err = launcher.communicate(timeout=60)
        finally:
            if launcher.poll() is None:
                launcher.kill()
        # A shell reports this death as status 128 + N.
        self.assertEqual(launcher.returncode, -sig, f"{label}: {err.decode(errors='replace')}")
        self.assertEqual(self.processes_in(self.scratch), [], f"{label}: processes left")
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENXIO, label)
        else:
            # A rank still waits for the grid: give it one, as a late writer
            # would, and the check below sees what the job does with it.
            with open(os.path.join(EXAMPLE, "mesh.grd"), "rb") as f:
                os.write(writer, f.read(60000))
            os.close(writer)
            self.fail(f"{label}: a rank still reads the input grid after the launcher ended")
        time.sleep(2)
        self.assertEqual(names_in(out), [], f"{label}: left in the output folder")
        self.assertFalse(os.path.exists(os.path.join(self.caller, "bathy_topo.out")), label)
        self.assert_no_temporaries(label, self.caller)

    def stop_repeatedly(self, sig):
        # Early signals meet the launcher while it starts the job, late ones
        # a running job; repeated, since what goes wrong is a race.
        for delay in (0.05, 0.2, 0.5, None, None, None):
            with self.subTest(delay=delay):
                self.run_stopped_by(sig, delay, ranks=2)
            self.tearDown()
            self.setUp()

    def test_sigterm_ends_the_job(self):
        self.stop_repeatedly(signal.SIGTERM)

    def test_sigint_ends_the_job(self):
        self.stop_repeatedly(signal.SIGINT)

    def test_sighup_ends_the_job(self):
        self.stop_repeatedly(signal.SIGHUP)

    def test_signal_during_the_coverage_check_starts_no_job(self):
        self.inputs_in("in")
        checker = os.path.join(self.scratch, "checker")
        started = os.path.join(self.scratch, "checker_started")
        with open(checker, "w") as f:
            f.write(f"#!/bin/sh\ntouch '{started}'\nexec sleep 60\n")
        os.chmod(checker, 0o755)
        launcher = subprocess.Popen(
            [LAUNCHER, "in/mesh.grd", "out.grd", "in/dem.asc", "in/dem.bin"], cwd=self.caller,
            env=dict(self.env, TERRAIN_CHECK_GRID=checker), stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        launcher.send_signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(timeout=30), -signal.SIGTERM)
        # The checker runs in the caller's folder too.
        self.assertEqual(self.processes_in(self.scratch), [])
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(self.caller, "bathy_topo.out")))
        self.assertFalse(os.path.exists(os.path.join(self.caller, "out.grd")))
        self.assert_no_temporaries("during the check", self.caller)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    LAUNCHER, PROGRAM, MPIEXEC, EXAMPLE = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]], verbosity=2)
