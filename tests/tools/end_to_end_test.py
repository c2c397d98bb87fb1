"""Real chains through the companion tools: a raster prepared, the mesh
checked over it, terrain_heights run on 2 ranks (plain mpiexec, names as
arguments), the grid updated and plotted.

usage: end_to_end_test.py TOOLS_DIR TERRAIN_HEIGHTS MPIEXEC NETCDF

The sources: the bundled NetCDF (real heights in metres), and others made
here over one lattice mesh, each with flat zones whose heights are known:
a UTM GeoTIFF in metres, a geographic raster in US survey feet (declared in
its band's unit), a GeoTIFF in US survey feet whose unit comes from its
compound CRS (NAVD88 height in ftUS), heights above the EGM96 geoid (kept,
moved onto the ellipsoid, or refused for a datum whose grids are missing),
a Float32 raster whose no-data value -3.4e38 is not declared, and one whose
no-data corner holds an undeclared -32767. Their west zone is exactly 0,
their north-east corner holds no data.
"""

import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

# The suite's one way to start an MPI job (tests/support).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import mpi_job  # noqa: E402

TOOLS = TERRAIN_HEIGHTS = MPIEXEC = NETCDF = None  # set from the command line
METRES_PER_US_FOOT = 0.3048006096012192
SAMPLE_SPACING = 9.259259240934625e-05  # the program's, whatever the header says
GRID_VALUE = 7.25  # the mesh's own fourth column

# The lattice: N x N nodes from (X0, Y0), DX and DY apart; node 1 + i + N j.
N = 24
X0, Y0, DX, DY = -93.93, 29.78, 0.0009, 0.0008
NUM_ELEMENTS = 2 * (N - 1) ** 2
# Zones in lattice columns u and rows v: 0 west of u = 7.5, then MIDDLE, then
# EAST from u = 13.5; no data where u > 18.5 and v > 18.5.
WEST_EDGE, EAST_EDGE, CORNER = 7.5, 13.5, 18.5
REPORTED = 1000  # the element whose report the run prints: in the east zone


def zone_value(u, v, middle, east, missing):
    u, v = np.asarray(u, dtype=float), np.asarray(v, dtype=float)
    value = np.where(u < WEST_EDGE, 0.0, np.where(u < EAST_EDGE, middle, east))
    return np.where((u > CORNER) & (v > CORNER), missing, value)


# A geographic raster of the zones around the mesh, coarser than the DEM's
# samples (so it is warped, bilinear), north row first.
CELL = 0.0002
RASTER_WEST, RASTER_SOUTH = X0 - 0.003, Y0 - 0.003
RASTER_COLS, RASTER_ROWS = int((DX * N + 0.006) / CELL), int((DY * N + 0.006) / CELL)


def zone_raster(middle, east, missing):
    x = RASTER_WEST + CELL * (np.arange(RASTER_COLS) + 0.5)
    y = RASTER_SOUTH + CELL * (np.arange(RASTER_ROWS)[::-1] + 0.5)
    px, py = np.meshgrid(x, y)
    return zone_value((px - X0) / DX, (py - Y0) / DY, middle, east, missing)


def node_kind(i, j):
    """What a node's elements see: 'west', 'middle', 'east' when all of them
    lie well inside one zone, 'none' when all lie in the no-data corner,
    None for mixed nodes (not checked)."""
    if i - 1 > CORNER and j - 1 > CORNER:
        return "none"
    if i + 1 > CORNER - 1 and j + 1 > CORNER - 1:
        return None
    if i + 1 < WEST_EDGE:
        return "west"
    if i - 1 > WEST_EDGE and i + 1 < EAST_EDGE:
        return "middle"
    if i - 1 > EAST_EDGE:
        return "east"
    return None


def lattice_text():
    lines = ["chain lattice", f"{NUM_ELEMENTS} {N * N}"]
    for j in range(N):
        for i in range(N):
            lines.append(f"{1 + i + N * j} {X0 + DX * i:.6f} {Y0 + DY * j:.6f} {GRID_VALUE}")
    element = 1
    for j in range(N - 1):
        for i in range(N - 1):
            a = 1 + i + N * j
            lines.append(f"{element} 3 {a} {a + 1} {a + N + 1}")
            lines.append(f"{element + 1} 3 {a} {a + N + 1} {a + N}")
            element += 2
    return "\n".join(lines) + "\n"


def points_grid(xs, ys):
    """A grid file of points only, for moving coordinates with terrain_update_grid."""
    lines = ["points", f"0 {len(xs)}"]
    lines += [f"{k + 1} {x:.10f} {y:.10f} 0" for k, (x, y) in enumerate(zip(xs, ys))]
    return "\n".join(lines) + "\n"


def grid_nodes(path):
    """x, y and value of a grid file's node lines."""
    with open(path) as grid:
        lines = grid.read().splitlines()
    num_nodes = int(lines[1].split()[1])
    return np.array([[float(f) for f in line.split()[1:4]] for line in lines[2:2 + num_nodes]])


def ascii_grid(path, values, west, south, cell, nodata):
    """nodata None: the grid declares none."""
    rows, cols = values.shape
    with open(path, "w") as out:
        out.write(f"ncols {cols}\nnrows {rows}\nxllcorner {west!r}\nyllcorner {south!r}\n"
                  f"cellsize {cell!r}\n")
        if nodata is not None:
            out.write(f"NODATA_value {nodata}\n")
        for row in values:
            out.write(" ".join(f"{v:g}" for v in row) + "\n")


def png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG file"
    return struct.unpack(">II", head[16:24])


class ChainTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        with open(self.path("mesh.grd"), "w") as out:
            out.write(lattice_text())

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *command, status=0):
        program = command[0] if os.path.isabs(command[0]) or command[0] == MPIEXEC \
            else os.path.join(TOOLS, command[0])
        result = mpi_job.run([program, *command[1:]], cwd=self.dir, capture_output=True,
                             text=True, timeout=240)
        self.assertEqual(result.returncode, status,
                         f"{command}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    # ---- the chain ---------------------------------------------------------

    def chain(self, source, *prepare_options, metres=None, unsampled=32, plot=True):
        """prepare, check, run, update and plot; returns what the checks need.
        metres: the zones' heights in metres (west, middle, east), or None
        when they are not known exactly. plot False skips the slowest step."""
        prepared = self.run_tool("terrain_prepare_dem", *prepare_options, source, "dem.asc",
                                 "dem.bin")
        self.assertTrue(os.path.exists(self.path("dem.asc.json")), prepared.stderr)

        checked = self.run_tool("terrain_check_grid", "mesh.grd", "dem.asc", "dem.bin",
                                status=1 if unsampled else 0)
        self.assertIn(f"{NUM_ELEMENTS - unsampled} of {NUM_ELEMENTS} elements receive samples "
                      "from the raster", checked.stdout)
        self.assertNotIn("implausible", checked.stdout)
        self.assertNotIn("warning", checked.stderr)

        run = self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", "dem.asc",
                            "dem.bin")
        self.assertEqual(len(self.run_heights()), N * N)
        # Every figure the run reports is a plain number of a plausible size:
        # a fill value averaged in shows as a huge one, or as asterisks.
        figures = [figure for line in run.stdout.splitlines()
                   if line.startswith(("Average", "and the standard deviation"))
                   for figure in re.findall(r"(\S+) (?:feet|meters)", line)]
        self.assertGreater(len(figures), 2, run.stdout)
        for figure in figures:
            self.assertRegex(figure, r"^-?\d+\.\d+$", run.stdout)
            self.assertLess(abs(float(figure)), 1000, run.stdout)
        report = re.search(rf"Average z-value for element #\s*{REPORTED} is\s+(\S+) meters",
                           run.stdout)
        self.assertIsNotNone(report, run.stdout)
        if metres is not None:
            # The console's metres are the source's metres.
            self.assertEqual(report.group(1), f"{metres[2]:.4f}")

        # Depths in metres, the grid format's own convention, with no option.
        updated = self.run_tool("terrain_update_grid", "--dem", "dem.asc", "dem.bin", "mesh.grd",
                                "bathy_topo.out", "new.grd")
        self.assertNotIn("assuming", updated.stderr)
        values = grid_nodes(self.path("new.grd"))[:, 2]
        kept = int(np.sum(values == GRID_VALUE))
        if unsampled:
            self.assertGreater(kept, 0)
            self.assertIn(f"{kept} of {N * N} nodes received no height from the run",
                          updated.stderr)
        else:
            self.assertNotIn("received no height", updated.stderr)
        self.assertTrue(np.all(np.abs(values) < 1000), values)

        if plot:
            plotted = self.run_tool("terrain_plot", "mesh.grd", "bathy_topo.out", "--dem",
                                    "dem.asc", "dem.bin", "-o", "map.png", "--size", "400x300")
            self.assertNotIn("assuming", plotted.stderr)
            self.assertNotIn("no samples\"", plotted.stderr)
            self.assertEqual(png_size(self.path("map.png")), (400, 300))

        if metres is not None:
            self.check_known_heights(values, metres)
        return values

    def check_known_heights(self, values, metres):
        """Depths in metres out where the zones are flat, 0 kept where it is
        true, the grid's own depth where no sample reached."""
        expected = dict(zip(("west", "middle", "east"), (-m for m in metres)), none=GRID_VALUE)
        counts = dict.fromkeys(expected, 0)
        for j in range(N):
            for i in range(N):
                kind = node_kind(i, j)
                if kind is None:
                    continue
                counts[kind] += 1
                with self.subTest(node=1 + i + N * j, kind=kind):
                    self.assertAlmostEqual(values[i + N * j], expected[kind], places=9)
        self.assertEqual(counts["none"], 16)
        self.assertGreater(min(counts.values()), 15)

    def run_heights(self):
        with open(self.path("bathy_topo.out")) as heights:
            return np.array([float(line.split()[1]) for line in heights])

    def sidecar(self):
        with open(self.path("dem.asc.json")) as sidecar:
            return json.load(sidecar)

    def dem_samples(self):
        """The samples of dem.bin (north row first) as the program reads the
        pair: one record of 2 x ncols reals per row, the samples first."""
        with open(self.path("dem.asc")) as header:
            fields = dict(line.split()[:2] for line in header if line.strip())
        cols, rows = int(fields["ncols"]), int(fields["nrows"])
        samples = np.fromfile(self.path("dem.bin"), "<f8").reshape(rows, 2 * cols)[:, :cols]
        x = float(fields["xllcorner"]) + SAMPLE_SPACING * np.arange(cols)
        y = float(fields["yllcorner"]) + SAMPLE_SPACING * np.arange(rows)[::-1]
        return (*np.meshgrid(x, y), samples)

    def check_dem_samples(self, feet):
        """dem.bin against the zone raster's heights in feet (NaN where
        missing): equal where the 3 x 3 source cells around a sample agree,
        between their extremes elsewhere (bilinear), and the same heights
        overall within 1 %. The outermost source cells are left out."""
        x, y, samples = self.dem_samples()
        c = np.floor((x - RASTER_WEST) / CELL).astype(int).ravel()
        r = np.floor((RASTER_SOUTH + RASTER_ROWS * CELL - y) / CELL).astype(int).ravel()
        inner = (c >= 1) & (c <= RASTER_COLS - 2) & (r >= 1) & (r <= RASTER_ROWS - 2)
        c, r, samples = c[inner], r[inner], samples.ravel()[inner]
        around = np.stack([feet[r + dr, c + dc] for dr in (-1, 0, 1) for dc in (-1, 0, 1)])
        low, high = around.min(axis=0), around.max(axis=0)  # NaN where any is missing
        flat, usable = low == high, ~np.isnan(low)
        missing = np.all(np.isnan(around), axis=0)
        self.assertGreater(np.sum(flat), samples.size // 2)
        self.assertGreater(np.sum(missing), 1000)
        self.assertTrue(np.allclose(samples[flat], low[flat], rtol=1e-12, atol=0))
        self.assertTrue(np.all(samples[missing] == -9999.0))
        self.assertTrue(np.all((samples[usable] >= low[usable] - 1e-9)
                               & (samples[usable] <= high[usable] + 1e-9)))
        centre = feet[r, c][usable]
        factor = np.dot(samples[usable], centre) / np.dot(centre, centre)
        self.assertTrue(0.99 < factor < 1.01, factor)

    def geotiff(self, name, values, srs, nodata):
        """The zone raster as NAME.tif (Float32) in SRS; nodata None declares none."""
        ascii_grid(self.path(name + ".asc"), values, RASTER_WEST, RASTER_SOUTH, CELL, nodata)
        subprocess.run(["gdal_translate", "-q", "-ot", "Float32", "-a_srs", srs, name + ".asc",
                        name + ".tif"], cwd=self.dir, check=True)
        return name + ".tif"

    def folder(self):
        """Every file of the scratch folder with its contents."""
        return {name: pathlib.Path(self.dir, name).read_bytes() for name in os.listdir(self.dir)}

    # ---- the sources -------------------------------------------------------

    def test_bundled_netcdf_in_metres(self):
        west, south = X0 - 0.003, Y0 - 0.003
        east, north = X0 + DX * (N - 1) + 0.003, Y0 + DY * (N - 1) + 0.003
        values = self.chain(NETCDF, "--extent", str(west), str(south), str(east), str(north),
                            unsampled=0)
        # The heights out are the source's metres: against the source's own
        # values at the nodes, a factor near 1 (feet would give 3.28 or 0.30).
        nodes = grid_nodes(self.path("mesh.grd"))
        located = subprocess.run(["gdallocationinfo", "-valonly", "-geoloc", NETCDF],
                                 input="".join(f"{x} {y}\n" for x, y in nodes[:, :2]),
                                 capture_output=True, text=True, check=True)
        source = np.array([float(v) for v in located.stdout.split()])
        self.assertEqual(len(source), len(values))
        factor = float(np.dot(-values, source) / np.dot(source, source))
        self.assertTrue(0.9 < factor < 1.1, factor)

    def run_program(self, mesh):
        self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, mesh, "out.grd", "dem.asc", "dem.bin")

    def test_mesh_partly_outside_the_raster_keeps_its_depths(self):
        # The raster covers the mesh's west half only: the east nodes get no
        # samples, and the run writes 0 for them.
        west, south = X0 - 0.003, Y0 - 0.003
        east, north = X0 + DX * 11.5, Y0 + DY * (N - 1) + 0.003
        self.run_tool("terrain_prepare_dem", "-q", "--extent", str(west), str(south), str(east),
                      str(north), NETCDF, "dem.asc", "dem.bin")
        self.run_program("mesh.grd")

        updated = self.run_tool("terrain_update_grid", "--dem", "dem.asc", "dem.bin", "mesh.grd",
                                "bathy_topo.out", "new.grd")
        depths = grid_nodes(self.path("new.grd"))[:, 2].reshape(N, N)  # [row j, column i]
        kept = int(np.sum(depths == GRID_VALUE))
        self.assertIn(f"{kept} of {N * N} nodes received no height from the run", updated.stderr)
        self.assertTrue(np.all(depths[:, 13:] == GRID_VALUE), depths[:, 13:])
        self.assertTrue(np.all(depths[:, :11] != GRID_VALUE), depths[:, :11])
        self.assertTrue(11 * N <= N * N - kept <= 13 * N, kept)

        # Without the DEM pair the tool cannot know: it says how many are 0.
        blind = self.run_tool("terrain_update_grid", "mesh.grd", "bathy_topo.out", "blind.grd")
        self.assertIn(f"{kept} of {N * N} nodes have a height of exactly 0 in bathy_topo.out",
                      blind.stderr)
        self.assertTrue(np.all(grid_nodes(self.path("blind.grd"))[:, 2].reshape(N, N)[:, 13:] == 0))

        # A mesh wholly outside: the run gives no node a height, and the
        # update refuses to write the grid back unchanged.
        self.run_tool("terrain_update_grid", "--shift", "0.5", "0", "mesh.grd", "away.grd")
        self.run_program("away.grd")
        for options in (["--dem", "dem.asc", "dem.bin"], []):
            refused = self.run_tool("terrain_update_grid", *options, "away.grd", "bathy_topo.out",
                                    "away_new.grd", status=1)
            self.assertIn("the run gave no node of away.grd a height", refused.stderr)
            self.assertFalse(os.path.exists(self.path("away_new.grd")))

    def test_mesh_finer_than_the_samples_is_filled_between_them(self):
        # Elements a quarter of the sample spacing across, over the bundled
        # example's DEM and its patch of no data: most elements catch no
        # sample, and their nodes take the bilinear value of the four samples
        # around them, unless one of those holds no data.
        example = os.path.join(os.path.dirname(NETCDF), "small")
        for name in ("dem.asc", "dem.bin"):
            with open(os.path.join(example, name), "rb") as src, open(self.path(name), "wb") as dst:
                dst.write(src.read())
        with open(self.path("dem.asc")) as header:
            fields = dict(line.split()[:2] for line in header if line.strip())
        cols, rows = int(fields["ncols"]), int(fields["nrows"])
        west, south = float(fields["xllcorner"]), float(fields["yllcorner"])
        north = south + (rows - 1) * SAMPLE_SPACING
        samples = np.fromfile(self.path("dem.bin"), "<f8").reshape(rows, 2 * cols)[:, :cols]
        side, step = 57, SAMPLE_SPACING / 4
        x0, y0 = west + 123.1 * SAMPLE_SPACING, north - 42.3 * SAMPLE_SPACING
        lines = ["fine lattice", f"{2 * (side - 1) ** 2} {side * side}"]
        xs, ys = [], []
        for j in range(side):
            for i in range(side):
                xs.append(x0 + step * i)
                ys.append(y0 + step * j)
                lines.append(f"{1 + i + side * j} {xs[-1]:.10f} {ys[-1]:.10f} {GRID_VALUE}")
        element = 1
        for j in range(side - 1):
            for i in range(side - 1):
                a = 1 + i + side * j
                lines += [f"{element} 3 {a} {a + 1} {a + side + 1}", f"{element + 1} 3 {a} {a + side + 1} {a + side}"]
                element += 2
        with open(self.path("fine.grd"), "w") as out:
            out.write("\n".join(lines) + "\n")
        self.run_program("fine.grd")
        run = self.run_heights()

        updated = self.run_tool("terrain_update_grid", "--dem", "dem.asc", "dem.bin", "--provenance",
                                "provenance.csv", "fine.grd", "bathy_topo.out", "new.grd")
        depths = grid_nodes(self.path("new.grd"))[:, 2]
        with open(self.path("provenance.csv")) as f:
            table = [line.split(",") for line in f.read().splitlines()]
        self.assertEqual(table[0], ["node", "method", "samples"])
        self.assertEqual([int(row[0]) for row in table[1:]], list(range(1, side * side + 1)))
        methods = [row[1] for row in table[1:]]
        counts = {m: methods.count(m) for m in ("triangles", "interpolated", "kept", "none")}
        self.assertGreater(counts["interpolated"], side * side // 2, counts)
        self.assertGreater(counts["triangles"], 0, counts)
        self.assertGreater(counts["none"], 0, counts)
        self.assertEqual(counts["kept"], 0, counts)
        self.assertIn(f"{counts['interpolated'] + counts['none']} of {side * side} nodes received no height "
                      f"from the run", updated.stderr)
        self.assertIn(f"{counts['interpolated']} take the bilinear value of the four samples around them, "
                      f"{counts['none']} keep their depth from fine.grd", updated.stderr)

        # The four samples around each node, found from their positions.
        for k, (x, y) in enumerate(zip(xs, ys)):
            c = int(np.floor((x - west) / SAMPLE_SPACING))
            r = int(np.floor((north - y) / SAMPLE_SPACING))
            z = samples[r:r + 2, c:c + 2]
            method, behind = methods[k], int(table[k + 1][2])
            if method == "triangles":
                self.assertGreater(behind, 0, k + 1)
                self.assertAlmostEqual(depths[k], -run[k] * METRES_PER_US_FOOT, delta=1e-9)
            elif method == "interpolated":
                self.assertEqual(behind, 4, k + 1)
                self.assertFalse(np.any(z == -9999.0), k + 1)
                fx = (x - (west + c * SAMPLE_SPACING)) / SAMPLE_SPACING
                fy = ((north - r * SAMPLE_SPACING) - y) / SAMPLE_SPACING
                value = ((z[0, 0] * (1 - fx) + z[0, 1] * fx) * (1 - fy) + (z[1, 0] * (1 - fx) + z[1, 1] * fx) * fy)
                self.assertAlmostEqual(depths[k], -value * METRES_PER_US_FOOT, delta=1e-6, msg=k + 1)
            else:
                # Only a no-data sample among the four leaves a node uncovered here.
                self.assertEqual(method, "none", k + 1)
                self.assertTrue(np.any(z == -9999.0), k + 1)
                self.assertEqual((behind, depths[k]), (0, GRID_VALUE), k + 1)

        # --fill keep: today's rule, every uncovered node keeps its depth.
        self.run_tool("terrain_update_grid", "--dem", "dem.asc", "dem.bin", "--fill", "keep", "--provenance",
                      "kept.csv", "fine.grd", "bathy_topo.out", "kept.grd")
        with open(self.path("kept.csv")) as f:
            kept = [line.split(",")[1] for line in f.read().splitlines()[1:]]
        self.assertEqual(kept, ["kept" if m != "triangles" else m for m in methods])
        kept_depths = grid_nodes(self.path("kept.grd"))[:, 2]
        self.assertTrue(np.all(kept_depths[np.array(kept) == "kept"] == GRID_VALUE))

        # Both options read the raster the run sampled: without it they are wrong.
        for option in (["--fill", "keep"], ["--provenance", "p.csv"]):
            refused = self.run_tool("terrain_update_grid", *option, "fine.grd", "bathy_topo.out", "x.grd",
                                    status=2)
            self.assertIn("need --dem", refused.stderr)

    def test_provenance_gives_each_sources_share(self):
        # Two sources in metres over the mesh: the first holds 2 m west of the
        # lattice's middle column and nothing east of it, the second 6 m
        # everywhere. The mosaic takes the first where it has a height, and
        # the provenance tells each node's samples apart by source.
        west_only = np.full((RASTER_ROWS, RASTER_COLS), 2.0)
        x = RASTER_WEST + CELL * (np.arange(RASTER_COLS) + 0.5)
        middle = X0 + DX * (N - 1) / 2
        west_only[:, x > middle] = -9999
        self.geotiff("first", west_only, "EPSG:4269", -9999)
        self.geotiff("second", np.full((RASTER_ROWS, RASTER_COLS), 6.0), "EPSG:4269", -9999)
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--vertical-unit", "m", "first.tif",
                      "second.tif", "coast.idx")
        self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", "coast.idx")
        self.run_tool("terrain_update_grid", "--dem", "coast.idx", "--provenance", "provenance.csv",
                      "--heights", "mesh.grd", "bathy_topo.out", "new.grd")
        with open(self.path("provenance.csv")) as f:
            table = [line.split(",") for line in f.read().splitlines()]
        self.assertEqual(table[0], ["node", "method", "samples", "first.tif", "second.tif"])
        heights = grid_nodes(self.path("new.grd"))[:, 2]
        nodes = grid_nodes(self.path("mesh.grd"))
        mixed = pure = 0
        for k, row in enumerate(table[1:]):
            self.assertEqual(row[1], "triangles", row)
            pure += row[3] in ("1", "0")
            first, second = float(row[3]), float(row[4])
            self.assertAlmostEqual(first + second, 1.0, delta=1e-5, msg=row)
            if first == 1.0:
                self.assertLess(nodes[k, 0], middle, row)
                self.assertAlmostEqual(heights[k], 2.0, delta=1e-6, msg=row)
            elif second == 1.0:
                self.assertGreater(nodes[k, 0], middle, row)
                self.assertAlmostEqual(heights[k], 6.0, delta=1e-6, msg=row)
            else:
                # Both sources lie under the node: its height lies between theirs.
                mixed += 1
                self.assertTrue(2.0 < heights[k] < 6.0, row)
        self.assertGreater(mixed, 0)
        self.assertGreater(pure, N * N // 2)

        # A single source gives no share columns.
        self.run_tool("terrain_prepare_dem", "-q", "--mosaic", "--vertical-unit", "m", "second.tif",
                      "one.idx")
        self.run_tool(MPIEXEC, "-n", "2", TERRAIN_HEIGHTS, "mesh.grd", "out.grd", "one.idx")
        self.run_tool("terrain_update_grid", "--dem", "one.idx", "--provenance", "one.csv", "mesh.grd",
                      "bathy_topo.out", "one.grd")
        with open(self.path("one.csv")) as f:
            self.assertEqual(f.readline().strip(), "node,method,samples")

    def test_options_are_spelled_in_full(self):
        for command in (["terrain_update_grid", "--dep", "mesh.grd", "h.out", "new.grd"],
                        ["terrain_check_grid", "--cov", "mesh.grd", "dem.asc", "dem.bin"],
                        ["terrain_update_grid", "--depths", "--heights", "mesh.grd", "h.out", "n.grd"]):
            with self.subTest(command=command):
                refused = self.run_tool(*command, status=2)
                self.assertIn("usage:", refused.stderr)

    def test_utm_geotiff_in_metres(self):
        # The raster's pixels, 10 m, in UTM zone 15 around the mesh: their
        # positions in degrees come from terrain_update_grid itself.
        corners = points_grid([X0 - 0.004, X0 + DX * N + 0.004] * 2,
                              [Y0 - 0.004] * 2 + [Y0 + DY * N + 0.004] * 2)
        with open(self.path("corners.grd"), "w") as out:
            out.write(corners)
        self.run_tool("terrain_update_grid", "--s_srs", "EPSG:4326", "--t_srs", "EPSG:32615",
                      "corners.grd", "corners_utm.grd")
        utm = grid_nodes(self.path("corners_utm.grd"))
        west, south = np.floor(utm[:, 0].min() / 10) * 10, np.floor(utm[:, 1].min() / 10) * 10
        cols = int((utm[:, 0].max() - west) / 10) + 1
        rows = int((utm[:, 1].max() - south) / 10) + 1
        xs = west + 5 + 10 * np.arange(cols)
        ys = south + 5 + 10 * np.arange(rows)[::-1]
        px, py = np.meshgrid(xs, ys)
        with open(self.path("pixels.grd"), "w") as out:
            out.write(points_grid(px.ravel(), py.ravel()))
        self.run_tool("terrain_update_grid", "--s_srs", "EPSG:32615", "--t_srs", "EPSG:4326",
                      "pixels.grd", "pixels_deg.grd")
        lonlat = grid_nodes(self.path("pixels_deg.grd"))
        heights = zone_value((lonlat[:, 0] - X0) / DX, (lonlat[:, 1] - Y0) / DY, 2.5, 6.0, -32768)
        ascii_grid(self.path("utm.asc"), heights.reshape(rows, cols), west, south, 10.0, -32768)
        subprocess.run(["gdal_translate", "-q", "-of", "GTiff", "-ot", "Float32", "-a_srs",
                        "EPSG:32615", "utm.asc", "utm.tif"], cwd=self.dir, check=True)

        self.chain("utm.tif", metres=(0.0, 2.5, 6.0))

        # The same mesh in UTM metres over this geographic DEM: the checker
        # says so before a run, as the launcher asks it.
        self.run_tool("terrain_update_grid", "--s_srs", "EPSG:4326", "--t_srs", "EPSG:32615",
                      "mesh.grd", "mesh_utm.grd")
        coverage = self.run_tool("terrain_check_grid", "--coverage-only", "mesh_utm.grd",
                                 "dem.asc", "dem.bin")
        self.assertEqual(coverage.stdout, f"0 of {NUM_ELEMENTS} elements receive samples from "
                                          "the raster\n")
        self.assertIn("no element of 'mesh_utm.grd' lies inside the raster of 'dem.asc'",
                      coverage.stderr)
        self.assertIn("another coordinate system", coverage.stderr)

    def test_geographic_raster_in_us_survey_feet(self):
        ascii_grid(self.path("feet.asc"), zone_raster(10.0, 20.0, -9999), RASTER_WEST,
                   RASTER_SOUTH, CELL, -9999)
        north = RASTER_SOUTH + RASTER_ROWS * CELL
        # The unit is declared in the band, as surveys in feet declare it.
        with open(self.path("feet.vrt"), "w") as out:
            out.write(f"""<VRTDataset rasterXSize="{RASTER_COLS}" rasterYSize="{RASTER_ROWS}">
  <SRS>EPSG:4269</SRS>
  <GeoTransform>{RASTER_WEST!r}, {CELL!r}, 0, {north!r}, 0, {-CELL!r}</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1">
    <NoDataValue>-9999</NoDataValue>
    <UnitType>US survey foot</UnitType>
    <SimpleSource>
      <SourceFilename relativeToVRT="1">feet.asc</SourceFilename>
      <SourceBand>1</SourceBand>
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
""")
        values = self.chain("feet.vrt", metres=(0.0, 10 * METRES_PER_US_FOOT,
                                                20 * METRES_PER_US_FOOT))

        # In feet on request: the run's heights unchanged.
        self.run_tool("terrain_update_grid", "--units", "ft", "--dem", "dem.asc", "dem.bin",
                      "mesh.grd", "bathy_topo.out", "feet.grd")
        feet = grid_nodes(self.path("feet.grd"))[:, 2]
        east = [i + N * j for j in range(N) for i in range(N) if node_kind(i, j) == "east"]
        self.assertTrue(np.allclose(feet[east], -20.0, rtol=0, atol=1e-9), feet[east])
        self.assertTrue(np.allclose(values[east], -20 * METRES_PER_US_FOOT, rtol=0, atol=1e-9))

    def test_geotiff_in_us_survey_feet_of_its_compound_crs(self):
        # No unit in the band's metadata: the vertical CRS, NAVD88 height in
        # ftUS, says feet, so they are copied.
        feet = zone_raster(10.0, 20.0, -9999)
        source = self.geotiff("navd88_ftus", feet, "EPSG:4269+6360", -9999)
        values = self.chain(source, metres=(0.0, 10 * METRES_PER_US_FOOT,
                                            20 * METRES_PER_US_FOOT))

        sidecar = self.sidecar()
        self.assertEqual((sidecar["source_vertical_unit"], sidecar["vertical_unit"]),
                         ("US survey foot", "US survey foot"))
        self.assertEqual(sidecar["vertical_crs"], "NAVD88 height (ftUS) (EPSG:6360)")
        self.assertEqual(sidecar["source_vertical_crs"], sidecar["vertical_crs"])
        self.assertEqual(sidecar["vertical_transformation"], "none")
        self.check_dem_samples(np.where(feet == -9999, np.nan, feet))

        # Every node with a height, flat or not: depths in metres from feet.
        heights = self.run_heights()
        given = values != GRID_VALUE
        self.assertGreater(np.sum(heights[given] > 1), 200)
        self.assertTrue(np.allclose(values[given], -heights[given] * METRES_PER_US_FOOT,
                                    rtol=0.01, atol=0))

    def test_heights_above_the_egm96_geoid(self):
        metres = zone_raster(2.5, 6.0, -9999)
        source = self.geotiff("egm96", metres, "EPSG:4326+5773", -9999)

        # By default the heights keep their datum: only metres become feet.
        kept = self.chain(source, metres=(0.0, 2.5, 6.0))
        sidecar = self.sidecar()
        self.assertEqual(sidecar["vertical_crs"], "EGM96 height (EPSG:5773)")
        self.assertEqual(sidecar["vertical_transformation"], "none")
        self.check_dem_samples(np.where(metres == -9999, np.nan, metres / METRES_PER_US_FOOT))
        geoid = self.dem_samples()[2]

        # Above the WGS 84 ellipsoid: the geoid lies about 28 m below it on
        # this coast, and varies by centimetres over the mesh.
        ellipsoidal = self.chain(source, "--target-vertical-crs", "EPSG:4979", plot=False)
        sidecar = self.sidecar()
        self.assertEqual(sidecar["source_vertical_crs"], "EGM96 height (EPSG:5773)")
        self.assertIn("EPSG:4979", sidecar["vertical_crs"])
        self.assertIn("egm96", sidecar["vertical_transformation"])
        above = self.dem_samples()[2]
        present = geoid != -9999.0
        self.assertTrue(np.array_equal(above != -9999.0, present))
        shift = (above - geoid)[present] * METRES_PER_US_FOOT
        self.assertTrue(-35 < shift.min() and shift.max() < -20, (shift.min(), shift.max()))
        self.assertLess(shift.max() - shift.min(), 0.5)
        given = kept != GRID_VALUE
        self.assertTrue(np.array_equal(ellipsoidal != GRID_VALUE, given))
        deeper = (ellipsoidal - kept)[given]
        self.assertTrue(np.all((deeper > 20) & (deeper < 35)), deeper)

        # A geographic 3D -t_srs names the same target.
        self.run_tool("terrain_prepare_dem", "-q", "-t_srs", "EPSG:4979", source, "t_srs.asc",
                      "t_srs.bin")
        with open(self.path("t_srs.asc.json")) as other:
            self.assertEqual(json.load(other)["vertical_transformation"],
                             sidecar["vertical_transformation"])
        self.assertEqual(pathlib.Path(self.path("t_srs.bin")).read_bytes(),
                         pathlib.Path(self.path("dem.bin")).read_bytes())

    def test_vertical_target_without_its_grids_is_refused(self):
        # NAVD88's geoid grids are not installed here: refused, and nothing
        # written, neither a new pair nor over the one in place.
        source = self.geotiff("egm96", zone_raster(2.5, 6.0, -9999), "EPSG:4326+5773", -9999)
        self.run_tool("terrain_prepare_dem", "-q", source, "dem.asc", "dem.bin")
        before = self.folder()
        for outputs in (("navd88.asc", "navd88.bin"), ("dem.asc", "dem.bin")):
            with self.subTest(outputs=outputs):
                refused = self.run_tool("terrain_prepare_dem", "--target-vertical-crs",
                                        "EPSG:5703", source, *outputs, status=1)
                self.assertIn("NAVD88 height (EPSG:5703)", refused.stderr)
                grids = re.search(r"need grids that are not installed \(([^)]+)\)",
                                  refused.stderr)
                self.assertIsNotNone(grids, refused.stderr)
                for grid in grids.group(1).split(", "):
                    self.assertRegex(grid, r"^\w+\.(tif|gtx)$")
                self.assertEqual(self.folder(), before)

    def test_undeclared_minus_32767_block(self):
        # The no-data corner holds -32767, and the raster declares no no-data.
        metres = zone_raster(2.5, 6.0, -32767)
        source = self.geotiff("block", metres, "EPSG:4326", None)
        rows, cols = np.nonzero(metres == -32767)

        # Undeclared, the block is taken for heights: prepare says how many
        # and where (rows and columns from 1), and the checker finds them.
        warned = self.run_tool("terrain_prepare_dem", "-q", source, "dem.asc", "dem.bin")
        self.assertIn(f"{len(rows)} samples hold -32767", warned.stderr)
        self.assertIn(f"source rows {rows.min() + 1} to {rows.max() + 1}, columns "
                      f"{cols.min() + 1} to {cols.max() + 1}", warned.stderr)
        self.assertIn("--src-nodata -32767", warned.stderr)
        self.assertEqual(self.sidecar()["source_nodata_values"], [])
        flagged = self.run_tool("terrain_check_grid", "mesh.grd", "dem.asc", "dem.bin", status=1)
        self.assertIn("implausible", flagged.stdout)

        # Declared, it is missing: the nodes over it keep their depth, and no
        # height out comes near -32767 m (-107503 feet).
        self.chain(source, "--src-nodata", "-32767", metres=(0.0, 2.5, 6.0))
        self.assertEqual(self.sidecar()["source_nodata_values"], [-32767.0])
        heights = self.run_heights()
        self.assertTrue(np.all((heights >= 0) & (heights <= 6.0 / METRES_PER_US_FOOT + 1e-6)),
                        heights)

    def test_float32_raster_with_undeclared_fill(self):
        fill = float(np.finfo(np.float32).min)  # -3.4e38, declared nowhere
        zone_raster(2.5, 6.0, fill).astype("<f4").tofile(self.path("fill.flt"))
        with open(self.path("fill.hdr"), "w") as out:
            out.write(f"ncols {RASTER_COLS}\nnrows {RASTER_ROWS}\nxllcorner {RASTER_WEST!r}\n"
                      f"yllcorner {RASTER_SOUTH!r}\ncellsize {CELL!r}\nbyteorder LSBFIRST\n"
                      "nbits 32\npixeltype float\n")
        self.chain("fill.flt", "--vertical-unit", "m", metres=(0.0, 2.5, 6.0))

        # Nodes whose true height is 0 are kept with the coverage, and lost
        # when 0 must serve as the marker.
        fallback = self.run_tool("terrain_update_grid", "--keep-missing", "mesh.grd",
                                 "bathy_topo.out", "zero_marker.grd")
        self.assertIn("cannot tell them from nodes that received no samples", fallback.stderr)
        self.assertIn("assuming the heights of bathy_topo.out are US survey feet", fallback.stderr)
        marker = grid_nodes(self.path("zero_marker.grd"))[:, 2]
        west_nodes = [i + N * j for j in range(N) for i in range(N) if node_kind(i, j) == "west"]
        self.assertTrue(np.all(marker[west_nodes] == GRID_VALUE))


if __name__ == "__main__":
    TOOLS, TERRAIN_HEIGHTS, MPIEXEC, NETCDF = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
