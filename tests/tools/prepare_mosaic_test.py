"""terrain_prepare_dem --mosaic: tiles from sources in priority order.

usage: prepare_mosaic_test.py TOOLS_DIR TERRAIN_HEIGHTS MPIEXEC NETCDF

Two overlapping GeoTIFFs in metres (made here with GDAL): A, the first and
so the winner, has a hole inside the overlap, where B must show through, and
a wide hole outside B, whose tiles hold no height and must not be written.
The tiles are checked against gdalwarp's own warp of the stack B then A (the
last source warped wins there), and the run over the index against the run
over a one-pair DEM of that warp.
"""

import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

# The suite's one way to start an MPI job (tests/support).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import mpi_job  # noqa: E402

TOOLS = TERRAIN_HEIGHTS = MPIEXEC = NETCDF = None  # set from the command line
METRES_PER_US_FOOT = 0.3048006096012192
CELL = 9.259259240934625e-05  # the DEM's fixed spacing
TILE = 40


def write_source(directory, name, values, west, north, cell, srs):
    """A Float32 GeoTIFF of values (north row first), no-data -32768."""
    rows, cols = values.shape
    asc = os.path.join(directory, name + ".asc")
    with open(asc, "w") as out:
        out.write(f"ncols {cols}\nnrows {rows}\nxllcorner {west!r}\n"
                  f"yllcorner {north - rows * cell!r}\ncellsize {cell!r}\nNODATA_value -32768\n")
        for row in values:
            out.write(" ".join(f"{v:.6f}" for v in row) + "\n")
    subprocess.run(["gdal_translate", "-q", "-ot", "Float32", "-a_srs", srs, asc,
                    os.path.join(directory, name + ".tif")], check=True)


def read_index(directory, index):
    """The lattice (west, south, columns, rows, spacing) and the tiles (first
    column, first row, header, samples) of an index."""
    lattice, tiles = None, []
    with open(os.path.join(directory, index)) as lines:
        for line in lines:
            words = line.split()
            if words and words[0] == "lattice":
                lattice = (float(words[1]), float(words[2]), int(words[3]), int(words[4]),
                           float(words[5]) if len(words) > 5 else CELL)
            elif words and words[0] == "tile":
                tiles.append((int(words[1]), int(words[2]), words[3], words[4]))
    return lattice, tiles


def mosaic_samples(directory, index, sources=False):
    """The lattice's samples as the run sees them: each tile's in place,
    NaN where no tile lies; and the tiles' own samples. With sources, the
    source numbers of the records' second halves in place of the samples,
    -1 where no tile lies."""
    (_, _, cols, rows, _), tiles = read_index(directory, index)
    samples = np.full((rows, cols), -1 if sources else np.nan, dtype="<i8" if sources else "<f8")
    own = []
    for column, row, header, sample_file in tiles:
        with open(os.path.join(directory, header)) as text:
            fields = dict(line.split()[:2] for line in text if line.strip())
        nc, nr = int(fields["ncols"]), int(fields["nrows"])
        records = np.fromfile(os.path.join(directory, sample_file), "<i8" if sources else "<f8")
        tile = records.reshape(nr, 2 * nc)[:, nc:] if sources else records.reshape(nr, 2 * nc)[:, :nc]
        samples[row - 1:row - 1 + nr, column - 1:column - 1 + nc] = tile
        own.append(tile)
    return samples, own


def lattice_mesh(west, south, dx, dy, n, m):
    lines = ["mosaic mesh", f"{2 * (n - 1) * (m - 1)} {n * m}"]
    for j in range(m):
        for i in range(n):
            lines.append(f"{1 + i + n * j} {west + dx * i:.6f} {south + dy * j:.6f} 1.5")
    element = 1
    for j in range(m - 1):
        for i in range(n - 1):
            a = 1 + i + n * j
            lines.append(f"{element} 3 {a} {a + 1} {a + n + 1}")
            lines.append(f"{element + 1} 3 {a} {a + n + 1} {a + n}")
            element += 2
    return "\n".join(lines) + "\n"


class MosaicTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        i, j = np.meshgrid(np.arange(120), np.arange(80))
        a = 10 + 5 * np.sin(i / 7) + 0.1 * j
        a[30:46, 70:91] = -32768  # inside the overlap: B shows through
        a[10:71, 5:46] = -32768   # outside B: tiles with no height
        write_source(self.dir, "a", a, -94.10, 29.62, 0.00025, "EPSG:4269+5703")
        i, j = np.meshgrid(np.arange(150), np.arange(100))
        write_source(self.dir, "b", -20 + 3 * np.cos(j / 5) + 0.05 * i, -94.085, 29.615, 0.0002,
                     "EPSG:4269+5703")
        with open(self.path("mesh.grd"), "w") as mesh:
            mesh.write(lattice_mesh(-94.095, 29.598, 0.0025, 0.002, 14, 10))

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *command, status=0):
        program = os.path.join(TOOLS, command[0]) if command[0].startswith("terrain_") \
            else command[0]
        result = mpi_job.run([program, *command[1:]], cwd=self.dir, capture_output=True,
                             text=True, timeout=240)
        if status is not None:
            self.assertEqual(result.returncode, status,
                             f"{command}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    def run_heights(self, *dem):
        self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", *dem)
        with open(self.path("bathy_topo.out"), "rb") as heights:
            return heights.read()

    def warp_reference(self, sources, lattice, name):
        """gdalwarp's own warp of the stack onto the lattice (at its spacing),
        in metres, the winner warped last as gdalwarp lets the last source win."""
        west, south, cols, rows, cell = lattice
        self.run_tool("gdalwarp", "-q", "-overwrite", "-r", "bilinear", "-et", "0", "-ot", "Float64",
                      "-wt", "Float64", "-dstnodata", "-9999", "-novshift", "-t_srs", "EPSG:4269",
                      "-tr", repr(cell), repr(cell), "-te", repr(west - cell / 2), repr(south - cell / 2),
                      repr(west + (cols - 1) * cell + cell / 2), repr(south + (rows - 1) * cell + cell / 2),
                      *reversed(sources), name + ".tif")
        self.run_tool("gdal_translate", "-q", "-of", "ENVI", name + ".tif", name + ".raw")
        return np.fromfile(self.path(name + ".raw"), "<f8").reshape(rows, cols)

    def test_tiles_are_gdalwarps_stack_in_either_order(self):
        results = []
        for sources, jobs in ((("a.tif", "b.tif"), "1"), (("b.tif", "a.tif"), "2")):
            with self.subTest(sources=sources, jobs=jobs):
                self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE),
                              "--resampling", "bilinear", "--jobs", jobs, *sources, "m.idx")
                lattice, tiles = read_index(self.dir, "m.idx")
                _, _, cols, rows, _ = lattice
                samples, own = mosaic_samples(self.dir, "m.idx")
                ref = self.warp_reference(sources, lattice, "ref")
                expected = np.where(ref == -9999, -9999, ref / METRES_PER_US_FOOT)
                got = np.where(np.isnan(samples), -9999, samples)
                self.assertTrue(np.array_equal(got, expected),
                                f"{np.sum(got != expected)} samples differ, at most by "
                                f"{np.max(np.abs(got - expected))}")
                results.append(got)

                # Only tiles with a height are written, and nothing else, in
                # one set: the earlier run's went once this index was in place.
                self.assertTrue(all(np.any(tile != -9999) for tile in own))
                tile_set = os.path.dirname(tiles[0][2])
                self.assertEqual(os.listdir(self.path("m.idx.tiles")), [os.path.basename(tile_set)])
                self.assertEqual(sorted(os.listdir(self.path(tile_set))),
                                 sorted(os.path.basename(name) for tile in tiles for name in tile[2:]))
                empty = sum(1 for r in range(0, rows, TILE) for c in range(0, cols, TILE)
                            if np.all(ref[r:r + TILE, c:c + TILE] == -9999))
                self.assertGreater(empty, 3)
                self.assertEqual(len(tiles), -(-rows // TILE) * -(-cols // TILE) - empty)
        # The order matters where both have heights, nowhere else.
        both = (results[0] != -9999) & (results[1] != -9999)
        self.assertTrue(np.any(results[0][both] != results[1][both]))
        self.assertTrue(np.array_equal(results[0] == -9999, results[1] == -9999))

    def test_run_over_the_index_is_the_run_over_one_pair(self):
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE), "--resampling",
                      "bilinear", "a.tif", "b.tif", "m.idx")
        lattice, tiles = read_index(self.dir, "m.idx")
        self.warp_reference(("a.tif", "b.tif"), lattice, "ref")
        # On the lattice already: copied into the pair sample for sample.
        prepared = self.run_tool("terrain_prepare_dem", "ref.tif", "dem.asc", "dem.bin")
        self.assertIn("copied sample for sample", prepared.stdout)
        over_pair = self.run_heights("dem.asc", "dem.bin")
        # The same source in tiles: copied too, sample for sample.
        copied = self.run_tool("terrain_prepare_dem", "--mosaic", "--tile-size", str(TILE), "ref.tif",
                               "r.idx")
        self.assertIn("on the lattice, copied sample for sample", copied.stderr)
        samples, _ = mosaic_samples(self.dir, "r.idx")
        pair = np.fromfile(self.path("dem.bin"), "<f8").reshape(lattice[3], 2 * lattice[2])[:, :lattice[2]]
        self.assertTrue(np.array_equal(np.where(np.isnan(samples), -9999, samples), pair))
        self.assertEqual(self.run_heights("m.idx"), over_pair)

        # Only the tiles the mesh's windows touch: fewer, and the same run.
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE), "--resampling",
                      "bilinear", "--mesh", "mesh.grd", "a.tif", "b.tif", "near.idx")
        _, near = read_index(self.dir, "near.idx")
        self.assertLess(len(near), len(tiles) - 10)
        self.assertEqual(self.run_heights("near.idx"), over_pair)
        checked = self.run_tool("terrain_check_grid", "mesh.grd", "near.idx", status=None)
        self.assertIn("elements receive samples from the raster", checked.stdout)

    def test_a_finer_lattice_is_gdalwarps_stack_at_that_spacing(self):
        """--spacing 1/9: the index states the spacing, the tiles are
        gdalwarp's warp of the stack at that spacing, each sample records
        the source that gave it, and the tools sample the finer lattice."""
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                # Tiles of 9 x 9 fixed tiles' area: as many as the test's others.
                run = self.run_tool("terrain_prepare_dem", "--mosaic", "--tile-size", str(3 * TILE), "--resampling",
                                    "bilinear", "--spacing", "1/9", "--jobs", jobs, "a.tif", "b.tif", "f.idx")
                self.assertIn("(1/9 arc-second)", run.stdout)
                lattice, tiles = read_index(self.dir, "f.idx")
                self.assertEqual(lattice[4], 1 / 32400)
                with open(self.path("f.idx.json")) as text:
                    sidecar = json.load(text)
                self.assertEqual(sidecar["lattice"]["spacing"], 1 / 32400)
                self.assertEqual([source["source"] for source in sidecar["sources"]], ["a.tif", "b.tif"])
                with open(self.path(tiles[0][2])) as header:
                    self.assertIn("cellsize 0.000031\n", header.read())
                samples, _ = mosaic_samples(self.dir, "f.idx")
                got = np.where(np.isnan(samples), -9999, samples)
                ref = self.warp_reference(("a.tif", "b.tif"), lattice, "ref")
                expected = np.where(ref == -9999, -9999, ref / METRES_PER_US_FOOT)
                # Each tile is warped on its own, from its own corner: the
                # positions, and so the blends, may differ from one warp of
                # the whole lattice in their last bits (here 2e-10 ft).
                self.assertTrue(np.array_equal(got == -9999, expected == -9999))
                self.assertLess(np.max(np.abs(got - expected)), 1e-8)
                # Each sample's source: a where a has a height, else b, 0 where
                # neither; -1 only outside the tiles written.
                only_a = self.warp_reference(("a.tif",), lattice, "ref_a")
                only_b = self.warp_reference(("b.tif",), lattice, "ref_b")
                numbers, _ = mosaic_samples(self.dir, "f.idx", sources=True)
                expected = np.where(only_a != -9999, 1, np.where(only_b != -9999, 2, 0))
                written = numbers != -1
                self.assertTrue(np.array_equal(numbers[written], expected[written]))
                self.assertTrue(np.all(expected[~written] == 0))
                self.assertGreater(np.sum(numbers == 1), 1000)
                self.assertGreater(np.sum(numbers == 2), 1000)

        # A mesh of elements smaller than the fixed spacing: most are missed
        # on the fixed lattice, hardly any on the finer one.
        with open(self.path("fine.grd"), "w") as mesh:
            mesh.write(lattice_mesh(-94.08, 29.60, 0.00006, 0.00006, 40, 40))
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(3 * TILE), "a.tif", "b.tif",
                      "c.idx")

        def sampled(index):
            lines = self.run_tool("terrain_check_grid", "--coverage-only", "fine.grd", index).stdout.split()
            return int(lines[0]), int(lines[2])
        coarse, total = sampled("c.idx")
        fine, _ = sampled("f.idx")
        self.assertLess(coarse, total / 2)
        self.assertGreater(fine, total - total // 50)
        self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "fine.grd", "out.grd", "f.idx")
        with open(self.path("bathy_topo.out")) as heights:
            values = [float(line.split()[1]) for line in heights]
        self.assertEqual(len(values), 1600)
        self.assertGreater(sum(1 for v in values if v != 0), 1600 - 16)

    def test_spacing_one_third_native_and_refusals(self):
        # 1/3 arc-second is the fixed spacing: the same index, byte for byte
        # apart from the tiles' folder, and the same tiles.
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(3 * TILE), "a.tif", "b.tif",
                      "p.idx")
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(3 * TILE), "--spacing", "1/3",
                      "a.tif", "b.tif", "t.idx")
        texts = []
        for index in ("p.idx", "t.idx"):
            with open(self.path(index)) as text:
                texts.append(text.read().replace(index + ".tiles/" + os.path.dirname(
                    read_index(self.dir, index)[1][0][2]).split("/")[-1], "SET"))
            self.assertEqual(len(read_index(self.dir, index)[0]), 5)
        self.assertEqual(texts[0], texts[1])
        self.assertRegex(texts[0], r"\nlattice \S+ \S+ \d+ \d+\n")
        for (_, _, header, samples), (_, _, other_header, other_samples) in zip(
                read_index(self.dir, "p.idx")[1], read_index(self.dir, "t.idx")[1]):
            for name, other in ((header, other_header), (samples, other_samples)):
                with open(self.path(name), "rb") as one, open(self.path(other), "rb") as two:
                    self.assertEqual(one.read(), two.read(), name)

        # native: the finest source's own spacing (b's 0.0002 degrees).
        run = self.run_tool("terrain_prepare_dem", "--mosaic", "--tile-size", str(3 * TILE), "--spacing", "native",
                            "a.tif", "b.tif", "n.idx")
        self.assertIn("--spacing native: b.tif's own", run.stderr)
        self.assertEqual(read_index(self.dir, "n.idx")[0][4], 0.0002)

        # West of 100 degrees a tile header prints 5 decimals of its corner:
        # too few for half a cell of 1/81 arc-second.
        i, _ = np.meshgrid(np.arange(30), np.arange(20))
        write_source(self.dir, "far", 1.0 + 0 * i, -100.5, 29.61, 0.0002, "EPSG:4269+5703")
        files = sorted(os.listdir(self.dir))
        ab = ["a.tif", "b.tif"]
        for args, status, message in [
                (["--spacing", "0", *ab], 2, "--spacing '0': a spacing is positive"),
                (["--spacing", "-1", *ab], 2, "--spacing '-1': a spacing is positive"),
                (["--spacing", "fine", *ab], 2, "--spacing 'fine': not a number"),
                (["--spacing", "1/0", *ab], 2, "--spacing '1/0': a fraction is two whole numbers from 1"),
                (["--spacing", "inf", *ab], 2, "--spacing 'inf': not a number"),
                (["--spacing", "1e-9", *ab], 1, "at most 2147483647 of each"),
                (["--spacing", "1/81", "--tile-size", "100", "far.tif"], 1,
                 "is too fine for a tile header here")]:
            with self.subTest(args=args):
                run = self.run_tool("terrain_prepare_dem", "-q", "--mosaic", *args, "x.idx", status=status)
                self.assertIn(message, run.stderr)
                self.assertNotIn("usage:", run.stderr)
                self.assertEqual(len(run.stderr.strip().splitlines()), 1, run.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), files)
        run = self.run_tool("terrain_prepare_dem", "--spacing", "1/9", "a.tif", "d.asc", "d.bin", status=2)
        self.assertEqual(run.stderr, "terrain_prepare_dem: --spacing goes with --mosaic: a DEM pair has the "
                                     "program's fixed spacing, 1/3 arc-second\n")

    def test_sources_in_two_vertical_datums_go_to_the_one_named(self):
        i, j = np.meshgrid(np.arange(30), np.arange(20))
        write_source(self.dir, "egm", 1.0 + 0 * i, -94.09, 29.61, 0.0002, "EPSG:4326+5773")
        write_source(self.dir, "ell", 2.0 + 0 * i, -94.088, 29.612, 0.0002, "EPSG:4979")
        run = self.run_tool("terrain_prepare_dem", "--mosaic", "--target-vertical-crs", "EPSG:4979",
                            "egm.tif", "ell.tif", "v.idx")
        self.assertIn("transforming heights from EGM96 height (EPSG:5773) to WGS 84 (EPSG:4979) "
                      "ellipsoidal height", run.stderr)
        with open(self.path("v.idx.json")) as text:
            sidecar = json.load(text)
        self.assertEqual(sidecar["vertical_crs"], "WGS 84 (EPSG:4979) ellipsoidal height")
        self.assertEqual([source["source"] for source in sidecar["sources"]], ["egm.tif", "ell.tif"])
        self.assertIn("EGM96", sidecar["sources"][0]["vertical_transformation"])
        self.assertEqual(sidecar["sources"][1]["vertical_transformation"], "none")
        self.assertIn("egm.tif: ", sidecar["vertical_transformation"])

    def test_real_raster_in_tiles_is_its_one_pair(self):
        self.run_tool("terrain_prepare_dem", "-q", NETCDF, "dem.asc", "dem.bin")
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", "700", "--jobs", "2",
                      NETCDF, "n.idx")
        with open(self.path("dem.asc")) as header:
            fields = dict(line.split()[:2] for line in header if line.strip())
        cols, rows = int(fields["ncols"]), int(fields["nrows"])
        pair = np.fromfile(self.path("dem.bin"), "<f8").reshape(rows, 2 * cols)[:, :cols]
        samples, _ = mosaic_samples(self.dir, "n.idx")
        self.assertTrue(np.array_equal(samples, pair))

    def test_refusals_write_nothing(self):
        i, j = np.meshgrid(np.arange(30), np.arange(20))
        write_source(self.dir, "egm", 1.0 + 0 * i, -94.09, 29.61, 0.0002, "EPSG:4269+5773")
        write_source(self.dir, "wgs", 1.0 + 0 * i, -94.09, 29.61, 0.0002, "EPSG:4326+5703")
        cases = [
            ("vertical datums differ", ["a.tif", "egm.tif", "m.idx"], 2, "different vertical datums"),
            ("horizontal datums differ", ["a.tif", "wgs.tif", "m.idx"], 2, "different datums"),
            ("index is a source", ["a.tif", "b.tif", "a.tif"], 2, "a tool never writes over its input"),
            ("sidecar is a source", ["a.tif", "c.idx"], 2, "sidecar INDEX.json 'c.idx.json' is the source"),
            ("missing source", ["a.tif", "nowhere.tif", "m.idx"], 1, "nowhere.tif: cannot open"),
            ("tile size 0", ["--tile-size", "0", "a.tif", "m.idx"], 2, "--tile-size 0"),
            ("no jobs", ["--jobs", "0", "a.tif", "m.idx"], 2, "--jobs 0"),
            # Empty, they would read as not given: no transformation, silently.
            ("empty vertical target", ["--target-vertical-crs", "", "a.tif", "m.idx"], 2,
             "--target-vertical-crs '': no CRS named"),
            ("empty target CRS", ["-t_srs=", "a.tif", "m.idx"], 2, "-t_srs '': no CRS named"),
            ("blank source CRS", ["--source-srs", " ", "a.tif", "m.idx"], 2, "--source-srs ' ': no CRS named"),
        ]
        os.symlink("a.tif", self.path("c.idx.json"))
        files = sorted(os.listdir(self.dir))
        for label, args, status, message in cases:
            with self.subTest(label):
                run = self.run_tool("terrain_prepare_dem", "-q", "--mosaic", *args, status=status)
                self.assertIn(message, run.stderr)
                if status == 2 and "CRS named" in message:
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), files)
        # A source that cannot be read stops the run, in a worker as in the
        # tool itself: no index, no sidecar, no tiles.
        with open(self.path("a.tif"), "rb") as whole, open(self.path("cut.tif"), "wb") as cut:
            cut.write(whole.read()[:20000])
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                run = self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE),
                                    "--jobs", jobs, "cut.tif", "b.tif", "f.idx", status=1)
                self.assertIn("cut.tif: cannot read", run.stderr)
                self.assertFalse(os.path.exists(self.path("f.idx")))
                self.assertFalse(os.path.exists(self.path("f.idx.json")))
                self.assertFalse(os.path.exists(self.path("f.idx.tiles")))
        # A worker that dies writing a tile (here past a file-size limit)
        # stops the run the same way.
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        run = subprocess.run([os.path.join(TOOLS, "terrain_prepare_dem"), "-q", "--mosaic", "--tile-size",
                              str(TILE), "--jobs", "2", "a.tif", "b.tif", "f.idx"],
                             cwd=self.dir, capture_output=True, text=True, preexec_fn=limit, timeout=240)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("a tile worker ended by signal %d" % signal.SIGXFSZ, run.stderr)
        self.assertFalse(os.path.exists(self.path("f.idx")))
        self.assertFalse(os.path.exists(self.path("f.idx.tiles")))
        run = self.run_tool("terrain_prepare_dem", "--mesh", "mesh.grd", "a.tif", "d.asc", "d.bin", status=2)
        self.assertIn("go with --mosaic", run.stderr)

    def test_an_index_cut_for_one_mesh_blames_the_cut_for_another(self):
        with open(self.path("corner.grd"), "w") as mesh:
            mesh.write(lattice_mesh(-94.07, 29.60, 0.0025, 0.002, 4, 3))
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE), "--mesh", "corner.grd",
                      "a.tif", "b.tif", "cut.idx")
        with open(self.path("cut.idx")) as f:
            lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
        omitted = [[int(w) for w in words[1:]] for words in lines if words[0] == "omitted"]
        self.assertIn(["mesh", "corner.grd"], lines)
        self.assertTrue(omitted)
        with open(self.path("cut.idx.json")) as f:
            sidecar = json.load(f)
        digest = 0xcbf29ce484222325
        with open(self.path("corner.grd"), "rb") as f:
            for byte in f.read():
                digest = ((digest ^ byte) * 0x100000001b3) % 2**64
        self.assertEqual(sidecar["mesh"], {"file": "corner.grd", "nodes": 12, "elements": 12,
                                           "bytes": os.path.getsize(self.path("corner.grd")),
                                           "digest": "fnv1a64:%016x" % digest})
        self.assertEqual(sidecar["omitted_tiles"], omitted)
        # Left out: every tile of the full index but the ones written, and
        # none of the written ones.
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", str(TILE), "a.tif", "b.tif",
                      "all.idx")
        _, every = read_index(self.dir, "all.idx")
        _, kept = read_index(self.dir, "cut.idx")
        inside = lambda c, r, block: block[0] <= c < block[0] + block[2] and block[1] <= r < block[1] + block[3]
        for column, row, _, _ in every:
            in_blocks = sum(inside(column, row, block) for block in omitted)
            self.assertEqual(in_blocks, 0 if any(t[:2] == (column, row) for t in kept) else 1, (column, row))
        # The mesh it was cut for: nothing to say. Another: its elements over
        # the left-out tiles are named with the mesh, not taken for holes.
        self.run_tool("terrain_check_grid", "corner.grd", "cut.idx")
        check = self.run_tool("terrain_check_grid", "mesh.grd", "cut.idx", status=1)
        self.assertIn("elements over tiles left out of the index, which was cut for mesh 'corner.grd'", check.stdout)
        self.assertIn("left out: columns ", check.stdout)
        self.assertNotIn("no data there", check.stdout)
        self.assertNotIn("left out", self.run_tool("terrain_check_grid", "mesh.grd", "all.idx", status=1).stdout)
        run = self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", "cut.idx")
        self.assertRegex(run.stderr, r"got no usable sample: \d+ in tiles left out of the index "
                                     r"\(cut for mesh 'corner.grd'\)\n")
        # Over the uncut index the same mesh's run says nothing of a cut.
        run = self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", "all.idx")
        self.assertNotIn("left out", run.stderr)

    def test_a_failed_rerun_changes_nothing(self):
        # The file-size limit lets the tiles and the sidecar through and stops
        # the index, the largest file of a run of small tiles.
        args = ["-q", "--mosaic", "--tile-size", "10"]
        self.run_tool("terrain_prepare_dem", *args, "a.tif", "m.idx")
        before = {}
        for name in ("m.idx", "m.idx.json"):
            with open(self.path(name), "rb") as f:
                before[name] = f.read()
        sets = os.listdir(self.path("m.idx.tiles"))
        self.assertGreater(len(before["m.idx"]), 30000)
        self.assertLess(len(before["m.idx.json"]), 10000)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        for index, rerun in (("m.idx", ["b.tif", "a.tif"]),
                             ("f.idx", ["a.tif"])):
            with self.subTest(index):
                run = subprocess.run([os.path.join(TOOLS, "terrain_prepare_dem"), *args, *rerun, index],
                                     cwd=self.dir, capture_output=True, text=True, preexec_fn=limited,
                                     timeout=240)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(index + ": cannot write: File too large", run.stderr)
                self.assertFalse(os.path.exists(self.path("f.idx")))
                self.assertFalse(os.path.exists(self.path("f.idx.json")))
                self.assertFalse(os.path.exists(self.path("f.idx.tiles")))
                for name, text in before.items():
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), text, name)
                self.assertEqual(os.listdir(self.path("m.idx.tiles")), sets)
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), [])

    def test_a_rerun_stopped_halfway_leaves_the_earlier_mosaic_whole(self):
        # Small tiles, so that the second run is stopped with some written:
        # the earlier index must still read its own samples, not a mix.
        prepare = os.path.join(TOOLS, "terrain_prepare_dem")
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", "10", "a.tif", "m.idx")
        with open(self.path("m.idx")) as f:
            index = f.read()
        before, _ = mosaic_samples(self.dir, "m.idx")
        # The re-run is stopped as soon as it has put one tile in place.
        with open(self.path("started"), "w"):
            pass
        started = os.stat(self.path("started")).st_mtime_ns

        def new_tile_written():
            for folder, _, names in os.walk(self.path("m.idx.tiles")):
                for name in names:
                    try:
                        if name.endswith(".asc") and os.stat(os.path.join(folder, name)).st_mtime_ns >= started:
                            return True
                    except FileNotFoundError:
                        continue
            return False

        rerun = subprocess.Popen([prepare, "-q", "--mosaic", "--tile-size", "10", "b.tif", "a.tif", "m.idx"],
                                 cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while rerun.poll() is None and time.monotonic() < deadline and not new_tile_written():
                time.sleep(0.01)
            rerun.send_signal(signal.SIGTERM)
        finally:
            rerun.wait(timeout=60)
        self.assertIn(rerun.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM),
                      "the re-run ended before it was stopped")
        with open(self.path("m.idx")) as f:
            self.assertEqual(f.read(), index)
        after, _ = mosaic_samples(self.dir, "m.idx")
        self.assertTrue(np.array_equal(before, after, equal_nan=True))
        # A re-run that completes replaces it, and the earlier sets go.
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--tile-size", "10", "b.tif", "a.tif", "m.idx")
        _, tiles = read_index(self.dir, "m.idx")
        self.assertEqual(os.listdir(self.path("m.idx.tiles")), [os.path.basename(os.path.dirname(tiles[0][2]))])
        self.assertFalse(np.array_equal(before, mosaic_samples(self.dir, "m.idx")[0], equal_nan=True))


def main():
    global TOOLS, TERRAIN_HEIGHTS, MPIEXEC, NETCDF
    TOOLS, TERRAIN_HEIGHTS, MPIEXEC, NETCDF = sys.argv[1:5]
    # Any further arguments name the tests to run (one CTest case each).
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)


if __name__ == "__main__":
    main()
