"""Real chains through the companion tools: a raster prepared, the mesh
checked over it, terrain_heights run on 2 ranks (plain mpiexec, names as
arguments), the grid updated and plotted.

usage: end_to_end_test.py TOOLS_DIR TERRAIN_HEIGHTS MPIEXEC NETCDF

The sources: the bundled NetCDF (real heights in metres), and three made
here over one lattice mesh, each with flat zones whose heights are known:
a UTM GeoTIFF in metres, a geographic raster in US survey feet (declared in
its band's unit), and a Float32 raster whose no-data value -3.4e38 is not
declared. Their west zone is exactly 0, their north-east corner holds no
data.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

TOOLS = TERRAIN_HEIGHTS = MPIEXEC = NETCDF = None  # set from the command line
METRES_PER_US_FOOT = 0.3048006096012192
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
    rows, cols = values.shape
    with open(path, "w") as out:
        out.write(f"ncols {cols}\nnrows {rows}\nxllcorner {west!r}\nyllcorner {south!r}\n"
                  f"cellsize {cell!r}\nNODATA_value {nodata}\n")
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
        # Open MPI refuses root and more ranks than cores without these;
        # MPICH ignores them.
        env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                   OMPI_MCA_rmaps_base_oversubscribe="1",
                   OMPI_MCA_btl_vader_single_copy_mechanism="none")
        program = command[0] if os.path.isabs(command[0]) or command[0] == MPIEXEC \
            else os.path.join(TOOLS, command[0])
        result = subprocess.run([program, *command[1:]], cwd=self.dir, capture_output=True,
                                text=True, env=env, timeout=240)
        self.assertEqual(result.returncode, status,
                         f"{command}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    # ---- the chain ---------------------------------------------------------

    def chain(self, source, *prepare_options, metres=None, unsampled=32):
        """prepare, check, run, update and plot; returns what the checks need.
        metres: the zones' heights in metres (west, middle, east), or None
        for the real raster."""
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
        with open(self.path("bathy_topo.out")) as heights:
            self.assertEqual(len(heights.read().splitlines()), N * N)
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
        if unsampled:
            self.assertRegex(updated.stderr, r"\d+ of 576 nodes received no height from the run")
        self.assertTrue(np.all(np.abs(values) < 1000), values)

        plotted = self.run_tool("terrain_plot", "mesh.grd", "bathy_topo.out", "--dem", "dem.asc",
                                "dem.bin", "-o", "map.png", "--size", "400x300")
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
        cell = 0.0002
        west, south = X0 - 0.003, Y0 - 0.003
        cols, rows = int((DX * N + 0.006) / cell), int((DY * N + 0.006) / cell)
        x = west + cell * (np.arange(cols) + 0.5)
        y = south + cell * (np.arange(rows)[::-1] + 0.5)
        px, py = np.meshgrid(x, y)
        heights = zone_value((px - X0) / DX, (py - Y0) / DY, 10.0, 20.0, -9999)
        ascii_grid(self.path("feet.asc"), heights, west, south, cell, -9999)
        # The unit is declared in the band, as surveys in feet declare it.
        with open(self.path("feet.vrt"), "w") as out:
            out.write(f"""<VRTDataset rasterXSize="{cols}" rasterYSize="{rows}">
  <SRS>EPSG:4269</SRS>
  <GeoTransform>{west!r}, {cell!r}, 0, {south + rows * cell!r}, 0, {-cell!r}</GeoTransform>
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

    def test_float32_raster_with_undeclared_fill(self):
        cell = 0.0002
        west, south = X0 - 0.003, Y0 - 0.003
        cols, rows = int((DX * N + 0.006) / cell), int((DY * N + 0.006) / cell)
        x = west + cell * (np.arange(cols) + 0.5)
        y = south + cell * (np.arange(rows)[::-1] + 0.5)
        px, py = np.meshgrid(x, y)
        fill = float(np.finfo(np.float32).min)  # -3.4e38, declared nowhere
        heights = zone_value((px - X0) / DX, (py - Y0) / DY, 2.5, 6.0, fill)
        heights.astype("<f4").tofile(self.path("fill.flt"))
        with open(self.path("fill.hdr"), "w") as out:
            out.write(f"ncols {cols}\nnrows {rows}\nxllcorner {west!r}\nyllcorner {south!r}\n"
                      f"cellsize {cell!r}\nbyteorder LSBFIRST\nnbits 32\npixeltype float\n")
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
