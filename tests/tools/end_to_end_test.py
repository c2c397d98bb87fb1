"""The companion tools around a real run: prepare a DEM from an ESRI ASCII
grid, check the mesh, run terrain_heights on 2 ranks, update the grid, plot.

usage: end_to_end_test.py TOOLS_DIR TERRAIN_HEIGHTS LAUNCHER MPIEXEC

The source raster is flat 2 west of x = -93.99 and flat 6 east of it, with no
data in its north-east corner, so the nodes whose elements lie in one flat
part get known heights and the corner node gets none.
"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = TERRAIN_HEIGHTS = LAUNCHER = MPIEXEC = None  # set from the command line
METRES_PER_FOOT = 0.3048006096012192
GRID_VALUE = 7.25


def source_raster():
    """40 x 40 pixels of 0.0005 degrees from (-94, 29)."""
    lines = ["ncols 40", "nrows 40", "xllcorner -94.0", "yllcorner 29.0", "cellsize 0.0005",
             "NODATA_value -32768"]
    for row in range(40):
        y = 29.02 - (row + 0.5) * 0.0005
        values = []
        for col in range(40):
            x = -94.0 + (col + 0.5) * 0.0005
            if x > -93.987 and y > 29.013:
                values.append("-32768")
            else:
                values.append("2" if x < -93.99 else "6")
        lines.append(" ".join(values))
    return "\n".join(lines) + "\n"


def lattice(clockwise=False):
    """5 x 5 nodes 0.004 degrees apart inside the raster, CRLF line ends."""
    lines = ["end to end", f"{2 * 16} {25}"]
    for j in range(5):
        for i in range(5):
            lines.append(f"{1 + i + 5 * j} {-93.998 + 0.004 * i:.3f} {29.002 + 0.004 * j:.3f} "
                         f"{GRID_VALUE}")
    element = 1
    for j in range(4):
        for i in range(4):
            a = 1 + i + 5 * j
            first = (a, a + 1, a + 6) if not clockwise else (a, a + 6, a + 1)
            lines.append(f"{element} 3 {first[0]} {first[1]} {first[2]}")
            lines.append(f"{element + 1} 3 {a} {a + 6} {a + 5}")
            element += 2
    return "\r\n".join(lines) + "\r\n"


class EndToEndTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w", newline="") as out:
            out.write(text)

    def run_tool(self, *command, status=0, env=None):
        result = subprocess.run(list(command), cwd=self.dir.name, capture_output=True, text=True,
                                env=env, timeout=240)
        self.assertEqual(result.returncode, status,
                         f"{command}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    def test_prepare_run_update_plot(self):
        self.write("source_grid.asc", source_raster())
        self.write("mesh.grd", lattice())
        self.write("clockwise.grd", lattice(clockwise=True))
        tool = lambda name: os.path.join(TOOLS, name)

        prepared = self.run_tool(tool("terrain_prepare_dem"), "source_grid.asc", "dem.asc",
                                 "dem.bin")
        self.assertIn("warped onto the output grid (bilinear)", prepared.stdout)
        self.assertIn("taken as longitude and latitude", prepared.stderr)
        self.run_tool(tool("terrain_prepare_dem"), "--check", "dem.asc", "dem.bin")

        checked = self.run_tool(tool("terrain_check_grid"), "mesh.grd", "dem.asc", "dem.bin")
        self.assertIn("no findings", checked.stdout)
        flagged = self.run_tool(tool("terrain_check_grid"), "clockwise.grd", status=1)
        self.assertIn("clockwise elements", flagged.stdout)

        env = dict(os.environ, TERRAIN_HEIGHTS=TERRAIN_HEIGHTS, MPIEXEC=MPIEXEC)
        self.run_tool(LAUNCHER, "-n", "2", "mesh.grd", "out.grd", "dem.asc", "dem.bin", env=env)
        with open(self.path("bathy_topo.out")) as heights:
            lines = heights.read().splitlines()
        self.assertEqual(len(lines), 25)
        self.assertEqual(lines[24], "          25  0.000000000000000E+000")

        self.run_tool(tool("terrain_update_grid"), "--feet-to-metres", "--keep-missing",
                      "mesh.grd", "bathy_topo.out", "new.grd")
        with open(self.path("new.grd")) as grid:
            node_lines = grid.read().splitlines()[2:27]
        values = {int(line.split()[0]): float(line.split()[3]) for line in node_lines}
        low, high = 2 * METRES_PER_FOOT, 6 * METRES_PER_FOOT
        for node, value in values.items():
            i, j = (node - 1) % 5, (node - 1) // 5
            with self.subTest(node=node):
                if node == 25:  # no sample in any of its elements
                    self.assertEqual(value, GRID_VALUE)
                elif i == 0:  # all its elements in the flat west
                    self.assertAlmostEqual(value, low, places=9)
                elif i == 4:  # all its elements in the flat east
                    self.assertAlmostEqual(value, high, places=9)
                else:
                    self.assertTrue(low - 1e-9 <= value <= high + 1e-9, value)

        self.run_tool(tool("terrain_plot"), "new.grd", "-o", "map.png", "--size", "400x300")
        with open(self.path("map.png"), "rb") as picture:
            self.assertEqual(picture.read(24)[16:24], (400).to_bytes(4, "big") +
                             (300).to_bytes(4, "big"))


if __name__ == "__main__":
    TOOLS, TERRAIN_HEIGHTS, LAUNCHER, MPIEXEC = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
