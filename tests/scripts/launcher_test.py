"""scripts/terrain-heights-run around the built program: names of any length
in bytes, the output folder, signals that end the job and keep the earlier
result, temporary files of killed jobs, the coverage warning and usage
errors.

usage: launcher_test.py LAUNCHER TERRAIN_HEIGHTS MPIEXEC EXAMPLE_DIR [TEST_NAME ...]

EXAMPLE_DIR holds mesh.grd, dem.asc and dem.bin (examples/small).
TERRAIN_TEST_NO_UNNAMED_FILES names the library (no_unnamed_files.c) that
takes unnamed temporary files from the program; "sanitized" skips the test
that needs it (a sanitized program refuses a library preloaded ahead of its
runtime).
"""

import errno
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The suite's one way to start an MPI job (tests/support).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import mpi_job  # noqa: E402

LAUNCHER = PROGRAM = MPIEXEC = EXAMPLE = None  # set from the command line
INPUTS = ("mesh.grd", "dem.asc", "dem.bin")


def utf8_name(length, tail=""):
    """A folder name of `length` bytes, mostly two-byte characters, ending with `tail`."""
    body = length - len(tail.encode())
    return "é" * (body // 2) + "a" * (body % 2) + tail


def names_in(folder):
    return sorted(os.listdir(folder))


def write_large_grid(path, side):
    """A mesh of side x side nodes in two triangles per cell over the example
    raster: long enough phases to send a signal into each."""
    step = 0.0212 / (side - 1)
    with open(path, "w") as f:
        f.write("large grid over the example raster\n%d %d\n" % (2 * (side - 1) ** 2, side * side))
        f.writelines("%d %.10f %.10f -1.0\n" % (j * side + i + 1, -93.9495 + i * step, 29.7505 + j * step)
                     for j in range(side) for i in range(side))
        element = 0
        for j in range(side - 1):
            rows = []
            for i in range(side - 1):
                a = j * side + i + 1
                rows.append("%d 3 %d %d %d\n%d 3 %d %d %d\n"
                            % (element + 1, a, a + 1, a + side + 1, element + 2, a, a + side + 1, a + side))
                element += 2
            f.writelines(rows)


def mpi_flavour():
    version = subprocess.run([MPIEXEC, "--version"], capture_output=True, text=True).stdout
    return "mpich" if "HYDRA" in version else "openmpi"


EARLIER = b"earlier result\n"
# Progress lines: the first element report of any rank (all sample at once),
# and rank 0's gather.
ELEMENT_REPORT = re.compile(r"LiDAR observations fell in element #")
RANK0_GATHER = "rank=    0           gathervTime"


class LauncherTest(unittest.TestCase):
    reference = None
    large = None  # a folder with a large mesh over the example raster, made when first needed

    @classmethod
    def tearDownClass(cls):
        if cls.large is not None:
            shutil.rmtree(cls.large, ignore_errors=True)

    @classmethod
    def large_inputs(cls):
        if cls.large is None:
            cls.large = tempfile.mkdtemp(prefix="terrain_launcher_large_")
            write_large_grid(os.path.join(cls.large, "mesh.grd"), 700)
            for name in ("dem.asc", "dem.bin"):
                shutil.copy(os.path.join(EXAMPLE, name), cls.large)
        return cls.large

    @classmethod
    def setUpClass(cls):
        # The result of a plain run on short names, for comparison.
        with tempfile.TemporaryDirectory() as scratch:
            for name in INPUTS:
                shutil.copy(os.path.join(EXAMPLE, name), scratch)
            mpi_job.run([MPIEXEC, "-n", "1", PROGRAM, "mesh.grd", "out.grd", "dem.asc", "dem.bin"],
                        cwd=scratch, check=True, stdout=subprocess.DEVNULL, timeout=120)
            with open(os.path.join(scratch, "bathy_topo.out"), "rb") as f:
                cls.reference = f.read()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="terrain_launcher_")
        self.caller = os.path.join(self.scratch, "caller")
        self.tmp = os.path.join(self.scratch, "tmp")
        os.mkdir(self.caller)
        os.mkdir(self.tmp)
        # The case's own temporary folder serves its jobs (one at a time) and
        # the launcher, whose files in it are checked.
        self.env = mpi_job.environment(self.tmp, TERRAIN_HEIGHTS=PROGRAM, MPIEXEC=MPIEXEC)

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
        # Open MPI's session folder (ompi.HOST.UID) can outlive a job stopped
        # by a signal on a busy machine; it is the library's, not ours.
        left = [n for n in names_in(self.tmp) if not re.fullmatch(r"ompi\.[^/]+\.[0-9]+", n)]
        self.assertEqual(left, [], f"{label}: left in TMPDIR")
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
            ("no names", [], "4 file names (3 with a tile index) expected, 0 given"),
            ("two names", names[:2], "4 file names (3 with a tile index) expected, 2 given"),
            ("five names", names + ["x"], "4 file names (3 with a tile index) expected, 5 given"),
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

    def write_tiles(self, folder, index_name):
        """The example raster cut into two unequal tiles in folder/tiles, and
        the index naming them, relative to folder, as index_name."""
        cols = rows = 240
        cell = 9.259259240934625e-05
        with open(os.path.join(EXAMPLE, "dem.bin"), "rb") as f:
            records = f.read()
        os.makedirs(os.path.join(folder, "tiles"), exist_ok=True)
        lines = ["lattice -93.95 29.75 %d %d" % (cols, rows)]
        for name, first, width in (("west", 1, 130), ("east", 131, 110)):
            x = (first - 1) * cell + -93.95
            y = (rows - 1) * cell + 29.75 - (rows - 1) * cell
            with open(os.path.join(folder, "tiles", name + ".asc"), "w") as f:
                f.write("ncols %5d\nnrows %5d\nxllcorner %10.6f\nyllcorner %9.6f\ncellsize 0.000093\n"
                        "NODATA_value -9999\n" % (width, rows, x, y))
            with open(os.path.join(folder, "tiles", name + ".bin"), "wb") as f:
                for r in range(rows):
                    start = r * 16 * cols + 8 * (first - 1)
                    f.write(records[start:start + 8 * width] + bytes(8 * width))
            lines.append("tile %d 1 tiles/%s.asc tiles/%s.bin" % (first, name, name))
        with open(os.path.join(folder, index_name), "w") as f:
            f.write("\n".join(lines) + "\n")

    def test_three_names_with_a_tile_index(self):
        # The index passed as it is, through a link to its long-named folder,
        # and as a link to itself (its own name too long): the tiles are found
        # beside it each time, and the result is the uncut raster's.
        long_folder = utf8_name(100)
        long_index = utf8_name(90, ".idx")
        checker = os.path.join(self.scratch, "checker")
        with open(checker, "w") as f:
            f.write('#!/bin/sh\necho "checker called with: $*" >&2\n')
        os.chmod(checker, 0o755)
        rows = [
            ("short names, -o DIR, 2 ranks", "in", "tiles.idx", ["-n", "2", "-o", "out"]),
            ("index in a long-named folder", long_folder, "tiles.idx", []),
            ("long index name", "in", long_index, []),
        ]
        os.mkdir(os.path.join(self.caller, "out"))
        for label, folder, index, options in rows:
            with self.subTest(label):
                self.inputs_in(folder)
                self.write_tiles(os.path.join(self.caller, folder), index)
                run = self.launch(*options, f"{folder}/mesh.grd", "out.grd", f"{folder}/{index}",
                                  env=dict(self.env, TERRAIN_CHECK_GRID=checker))
                self.assertEqual(run.returncode, 0, f"{label}: {run.stderr}")
                result = os.path.join(self.caller, "out" if options else "")
                self.assert_result_in(result, label)
                # The coverage check takes the index in place of the pair.
                self.assertIn(f"checker called with: --coverage-only -- {folder}/mesh.grd {folder}/{index}\n",
                              run.stderr, label)
                self.assertNotIn("Direct Access DEM", run.stdout, label)
                self.assert_no_temporaries(label, self.caller)
                os.remove(os.path.join(result, "bathy_topo.out"))
        # Three names whose third is a DEM header: the program says so.
        run = self.launch("in/mesh.grd", "out.grd", "in/dem.asc")
        self.assertEqual(run.returncode, 4, run.stderr)
        self.assertIn("is not a tile index", run.stderr)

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
        # No process is left in the job's folders and none reads the grid:
        # nothing can write there any more, but a file system's moment.
        time.sleep(0.2)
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

    def test_sigint_at_any_early_moment_ends_the_launcher_with_it(self):
        # The launcher's first tenth of a second (names, folders, the
        # checker's lookup and run, the job's start), hit at random moments:
        # bash can fail to run its SIGINT trap in some commands and exit with
        # status 2 instead, leaving the job to run on.
        self.inputs_in("in")
        moments = random.Random(7)
        for run in range(40):
            delay = moments.uniform(0.0, 0.1)
            label = f"SIGINT {delay:.3f} s after the start"
            launcher = subprocess.Popen([LAUNCHER, "-n", "2", "in/mesh.grd", "out.grd", "in/dem.asc", "in/dem.bin"],
                                        cwd=self.caller, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
            time.sleep(delay)
            launcher.send_signal(signal.SIGINT)
            _, err = launcher.communicate(timeout=60)
            if launcher.returncode == 0:
                continue  # the run was over before the signal came
            self.assertEqual(launcher.returncode, -signal.SIGINT, f"{label}\n{err}")
            self.wait_for(lambda: not self.processes_in(self.scratch), f"{label}: processes left", seconds=10)
        self.assert_no_temporaries("early signals", self.caller)

    # --- A signal at every phase keeps the earlier result ----------------------

    def program_processes(self, folder):
        """The ranks working in `folder` (mpiexec there names the program too)."""
        program = os.path.realpath(PROGRAM)
        ranks = []
        for pid in (int(p.split()[0]) for p in self.processes_in(folder)):
            try:
                if os.readlink(f"/proc/{pid}/exe") == program:
                    ranks.append(pid)
            except OSError:
                continue
        return ranks

    def temporary_file_open(self, folder):
        """The rank holding a temporary file in `folder` with bytes in it, or None."""
        for pid in self.program_processes(folder):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                    if target.startswith(folder + "/") and os.stat(f"/proc/{pid}/fd/{fd}").st_size > 0:
                        return pid
                except OSError:
                    continue
        return None

    def start_large_job(self, out, env=None):
        """The launcher on the large mesh, 2 ranks, bathy_topo.out in `out`
        (holding EARLIER), and events set by rank 0's progress lines."""
        with open(os.path.join(out, "bathy_topo.out"), "wb") as f:
            f.write(EARLIER)
        folder = self.large_inputs()
        names = [os.path.join(folder, "mesh.grd"), os.path.join(self.scratch, "out.grd"),
                 os.path.join(folder, "dem.asc"), os.path.join(folder, "dem.bin")]
        errors = open(os.path.join(self.scratch, "stderr.txt"), "w")
        launcher = subprocess.Popen([LAUNCHER, "-n", "2", "-o", out, *names], cwd=self.caller,
                                    env=env or self.env, stdout=subprocess.PIPE, stderr=errors, text=True)
        errors.close()
        progress = {"element": threading.Event(), "gather": threading.Event()}

        def follow():
            for line in launcher.stdout:
                if ELEMENT_REPORT.search(line):
                    progress["element"].set()
                elif line.startswith(RANK0_GATHER):
                    progress["gather"].set()

        reader = threading.Thread(target=follow, daemon=True)
        reader.start()
        return launcher, progress, reader

    def wait_for(self, condition, label, seconds=60):
        deadline = time.monotonic() + seconds
        while True:
            found = condition()
            if found:
                return found
            self.assertLess(time.monotonic(), deadline, label)
            time.sleep(0.002)

    def rank_process(self, folder, rank):
        """The process of `rank` working in `folder`, by the rank its MPI gives it."""
        wanted = {f"OMPI_COMM_WORLD_RANK={rank}".encode(), f"PMI_RANK={rank}".encode()}
        def find():
            for pid in self.program_processes(folder):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if wanted & set(f.read().split(b"\0")):
                            return pid
                except OSError:
                    continue
            return None
        return self.wait_for(find, f"rank {rank} never started")

    def mpiexec_of(self, launcher):
        """The launcher's child once it has become mpiexec."""
        def child():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        command = f.read().split(b"\0")[0].decode(errors="replace")
                except (OSError, IndexError, ValueError):
                    continue
                if ppid == launcher.pid and os.path.basename(command) == os.path.basename(MPIEXEC):
                    return int(pid)
            return None
        return self.wait_for(child, "mpiexec never started")

    def stop_at(self, sig, phase, target):
        """One large run stopped by `sig` sent to `target` (the launcher,
        mpiexec or "rank N") at `phase`. True when the signal came before rank 0 put the
        new result in place, False when it came after (the run proves
        nothing); fails when the earlier result was replaced after the signal
        was sent, or the status, processes or files are wrong."""
        label = f"{sig.name} to {target} {phase}"
        out = os.path.join(self.scratch, "out")
        os.mkdir(out)
        launcher, progress, reader = self.start_large_job(out)
        try:
            if target == "launcher":
                victim = launcher.pid
            elif target == "mpiexec":
                victim = self.mpiexec_of(launcher)
            else:
                victim = self.rank_process(out, int(target.split()[1]))
            if phase.startswith("early"):
                time.sleep(float(phase.split()[1]))
            elif phase == "in the element loop":
                self.assertTrue(progress["element"].wait(60), f"{label}: no element report")
            else:
                self.assertTrue(progress["gather"].wait(60), f"{label}: no gather")
                if phase == "during the final write":
                    self.wait_for(lambda: self.temporary_file_open(out) or launcher.poll() is not None,
                                  f"{label}: no temporary file", seconds=10)
            # The launcher's stop mark, kept under a second name: the
            # launcher removes its own when it ends.
            mark = None
            if target == "launcher":
                made = glob.glob(os.path.join(self.tmp, "terrain-run.*", "stop"))
                if made:
                    mark = os.path.join(self.scratch, "mark")
                    os.link(made[0], mark)
            sent = time.time_ns()
            os.kill(victim, sig)
            launcher.wait(timeout=60)
            reader.join(timeout=10)
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()
            launcher.stdout.close()
        with open(os.path.join(self.scratch, "stderr.txt")) as f:
            err = f.read()
        path = os.path.join(out, "bathy_topo.out")
        with open(path, "rb") as f:
            kept = f.read() == EARLIER
        if target == "launcher" and mark is None:
            # Signalled before it made its mark, the launcher starts no job.
            self.assertTrue(kept, f"{label}: bathy_topo.out replaced, though no job was to start\n{err}")
        if mark is not None:
            # The trap's first act, before any search for the job's processes.
            with open(mark) as f:
                self.assertEqual(f.read(), f"{int(sig)}\n", f"{label}: the stop mark")
        if not kept:
            # The rename's time, to the clock tick: before the signal was
            # sent, the run came too late to tell anything. A signal sent to
            # the launcher may take tenths of a second to reach the ranks on a
            # busy machine, but rank 0 reads the launcher's mark before it
            # renames: no rename after the mark was written, however busy the
            # machine. Sent to mpiexec or to a rank, no rename after it.
            if mark is not None:
                self.assertLessEqual(os.stat(path).st_ctime_ns, os.stat(mark).st_mtime_ns,
                                     f"{label}: bathy_topo.out replaced after the stop mark was written\n{err}")
            else:
                self.assertLess(os.stat(path).st_ctime_ns, sent,
                                f"{label}: bathy_topo.out replaced after the signal\n{err}")
        self.assertIn(launcher.returncode, self.stopped_statuses(sig, target), f"{label}\n{err}")
        self.wait_for(lambda: not self.processes_in(self.scratch), f"{label}: processes left", seconds=10)
        self.assertEqual(names_in(out), ["bathy_topo.out"], f"{label}: left in the output folder")
        self.assert_no_temporaries(label, self.caller)
        return kept

    def stopped_statuses(self, sig, target):
        # The launcher ends with the signal it was sent (status 128 + N).
        if target == "launcher":
            return {-sig}
        # A rank ends with 128 + N, and mpiexec passes that on. MPICH's then
        # kills the other ranks with SIGKILL and ends with the bitwise OR of
        # the statuses its proxy reports, which at times is that signal's
        # number, and at times (its proxy reporting the signalled rank as 1
        # and the killed one as 0) 1: about one run in twenty, idle.
        if target.startswith("rank"):
            return {128 + sig} if mpi_flavour() == "openmpi" else {128 + sig, int(signal.SIGKILL), 1}
        # Signalled itself, mpiexec sets the status: Open MPI's is 1; MPICH's
        # dies of SIGHUP (128 + N to the launcher) and passes on the ranks'
        # 128 + N for the others, or at times 0.
        if mpi_flavour() == "openmpi":
            return {1}
        return {128 + sig} if sig == signal.SIGHUP else {128 + sig, 0}

    def stop_at_every_phase(self, sig):
        # Rows of (phase, target, repetitions); mpiexec is signalled once the
        # ranks run, since MPICH's loses a signal while it starts them. A
        # signal that reaches one rank alone stops the job too (under MPICH a
        # SIGHUP handler of its network layer once let the rank go on).
        rows = [("early 0.05", "launcher", 1), ("early 0.3", "launcher", 1),
                ("in the element loop", "launcher", 2), ("after the gather", "launcher", 2),
                ("during the final write", "launcher", 2),
                ("in the element loop", "mpiexec", 2), ("after the gather", "mpiexec", 2),
                ("during the final write", "mpiexec", 2),
                ("in the element loop", "rank 1", 1), ("after the gather", "rank 0", 1),
                ("during the final write", "rank 0", 1)]
        for phase, target, repetitions in rows:
            came = []  # per run that passed: whether the signal came before the rename
            for _ in range(repetitions):
                with self.subTest(phase=phase, target=target):
                    came.append(self.stop_at(sig, phase, target))
                self.tearDown()
                self.setUp()
            # A row whose runs all passed must have tested something.
            if len(came) == repetitions:
                self.assertIn(True, came, f"{sig.name} to {target} {phase}: every run came after the rename")

    def test_sigterm_at_every_phase_keeps_the_earlier_result(self):
        self.stop_at_every_phase(signal.SIGTERM)

    def test_sigint_at_every_phase_keeps_the_earlier_result(self):
        self.stop_at_every_phase(signal.SIGINT)

    def test_sighup_at_every_phase_keeps_the_earlier_result(self):
        self.stop_at_every_phase(signal.SIGHUP)

    # --- Temporary files of killed jobs ---------------------------------------

    def test_temporary_file_of_a_killed_job_goes_with_the_next_run(self):
        # Where the file system has no unnamed files, rank 0 writes a hidden
        # named one. A rank killed while rank 0 writes makes MPICH kill rank 0
        # with SIGKILL, which leaves that file; the next run removes it.
        library = os.environ.get("TERRAIN_TEST_NO_UNNAMED_FILES")
        if library == "sanitized":
            self.skipTest("a sanitized program refuses a library preloaded ahead of its runtime")
        self.assertTrue(library and os.path.exists(library), "TERRAIN_TEST_NO_UNNAMED_FILES names no library")
        env = dict(self.env, LD_PRELOAD=library)
        self.inputs_in("in")
        out = os.path.join(self.scratch, "out")
        os.mkdir(out)
        hidden = lambda: [n for n in names_in(out) if n.startswith(".bathy_topo.out.")]
        left_behind = 0
        for attempt in range(3):
            label = f"attempt {attempt + 1}"
            launcher, progress, reader = self.start_large_job(out, env)
            try:
                self.assertTrue(progress["gather"].wait(60), f"{label}: no gather")
                writer = self.wait_for(lambda: self.temporary_file_open(out) or launcher.poll() is not None,
                                       f"{label}: rank 0 never wrote", seconds=10)
                self.assertIsNot(writer, True, f"{label}: the job ended before rank 0 wrote")
                for pid in self.program_processes(out):
                    if pid != writer:
                        os.kill(pid, signal.SIGKILL)
                launcher.wait(timeout=60)
                reader.join(timeout=10)
            finally:
                if launcher.poll() is None:
                    launcher.kill()
                    launcher.wait()
                launcher.stdout.close()
            self.assertNotEqual(launcher.returncode, 0, label)
            with open(os.path.join(out, "bathy_topo.out"), "rb") as f:
                self.assertEqual(f.read(), EARLIER, label)
            self.wait_for(lambda: not self.processes_in(self.scratch), f"{label}: processes left", seconds=10)
            left_behind += len(hidden())
            # The next run, through a named temporary file too, leaves none.
            run = subprocess.run([LAUNCHER, "-n", "2", "-o", out, "in/mesh.grd", "out.grd", "in/dem.asc",
                                  "in/dem.bin"], cwd=self.caller, env=env, capture_output=True, text=True,
                                 timeout=300)
            self.assertEqual(run.returncode, 0, f"{label}: {run.stderr}")
            self.assert_result_in(out, label)
            self.assertEqual(hidden(), [], f"{label}: left after the next run")
        if mpi_flavour() == "mpich":
            # Otherwise the kill never met rank 0 writing, and nothing was tested.
            self.assertGreater(left_behind, 0, "no run left a temporary file to remove")


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    LAUNCHER, PROGRAM, MPIEXEC, EXAMPLE = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]], verbosity=2)
