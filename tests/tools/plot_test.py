"""terrain_plot as a user runs it: picture size and format, colours, the grey
of nodes without samples, modes, refusals.

usage: plot_test.py PATH_TO_TERRAIN_PLOT
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import matplotlib.image
import numpy as np

PLOT = None  # set from the command line


def lattice_grid(n=6):
    """An n x n lattice 0.001 degrees apart, CRLF line ends, depths in the
    fourth column (positive downward, sloping)."""
    lines = ["plot test\r", f"{2 * (n - 1) ** 2} {n * n}\r"]
    for j in range(n):
        for i in range(n):
            lines.append(f"{1 + i + n * j} {-93.9 + 0.001 * i:.4f} {29.8 + 0.001 * j:.4f} "
                         f"{0.5 * i - 1.0:.2f}\r")
    element = 1
    for j in range(n - 1):
        for i in range(n - 1):
            a = 1 + i + n * j
            lines.append(f"{element} 3 {a} {a + 1} {a + n + 1}\r")
            lines.append(f"{element + 1} 3 {a} {a + n + 1} {a + n}\r")
            element += 2
    return "\n".join(lines) + "\n"


def heights_text(heights):
    return "".join(f"{k:12d}{h:24.15g}\n" for k, h in enumerate(heights, start=1))


def png_size(path):
    with open(path, "rb") as file:
        head = file.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", head[16:24])


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.grid = self.file("mesh.grd", lattice_grid())
        # Heights rising to the north-east, two nodes without samples (0).
        heights = [0.3 * ((k - 1) % 6) + 0.2 * ((k - 1) // 6) - 0.5 for k in range(1, 37)]
        heights[35] = heights[34] = 0.0
        self.heights = self.file("bathy_topo.out", heights_text(heights))

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", newline="") as out:
            out.write(text)
        return path

    def run_plot(self, *args):
        return subprocess.run([PLOT, *args], capture_output=True, text=True)

    def assert_picture(self, path, size):
        self.assertEqual(png_size(path), size)
        pixels = matplotlib.image.imread(path)
        colours = np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0)
        # Shading across triangles gives many distinct colours; a blank or
        # single-colour map gives a handful (background, text, frame).
        self.assertGreater(len(colours), 100, f"{path}: only {len(colours)} colours")

    def test_each_mode_writes_a_shaded_map_of_the_requested_size(self):
        modes = [
            ("heights", [self.grid, self.heights], (640, 480)),
            ("difference", [self.grid, self.heights, "--difference", "--grid-depths"], (500, 700)),
            ("grid values", [self.grid, "--units", "ft", "--title", "Depths"], (1200, 900)),
        ]
        for label, args, size in modes:
            with self.subTest(label):
                out = os.path.join(self.dir.name, label.replace(" ", "_") + ".png")
                extra = [] if size == (1200, 900) else ["--size", f"{size[0]}x{size[1]}"]
                result = self.run_plot(*args, *extra, "-o", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_picture(out, size)

    def test_the_format_follows_the_extension(self):
        for extension, magic in (("pdf", b"%PDF"), ("svg", b"<?xml"), ("PNG", b"\x89PNG")):
            with self.subTest(extension):
                out = os.path.join(self.dir.name, "map." + extension)
                result = self.run_plot(self.grid, self.heights, "-o", out, "-q")
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as picture:
                    self.assertEqual(picture.read(len(magic)), magic)

    def test_nodes_without_samples_are_grey_and_true_zeros_are_not(self):
        grey = np.array([166, 166, 166]) / 255  # "0.65"

        def grey_pixels(path):
            pixels = matplotlib.image.imread(path)[:, :, :3]
            return int(np.all(np.abs(pixels - grey) < 0.01, axis=-1).sum())

        # The coverage says nodes 35 and 36 (height 0) were sampled and node 1
        # was not: only node 1's triangle is grey.
        lines = ["terrain-heights node coverage 36"] + ["0"] + ["1"] * 35
        coverage = self.file("coverage", "\n".join(lines) + "\n")
        by_coverage = os.path.join(self.dir.name, "coverage.png")
        result = self.run_plot(self.grid, self.heights, "--coverage", coverage, "-o", by_coverage,
                               "--size", "600x600")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("taken as \"no samples\"", result.stderr)
        # Without coverage, 0 is the marker: nodes 35 and 36 make three
        # triangles grey, and the plot says it falls back on 0.
        by_zero = os.path.join(self.dir.name, "zero.png")
        result = self.run_plot(self.grid, self.heights, "-o", by_zero, "--size", "600x600")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("a height of exactly 0 is taken as \"no samples\"", result.stderr)
        one_triangle, three_triangles = grey_pixels(by_coverage), grey_pixels(by_zero)
        self.assertGreater(one_triangle, 100)
        self.assertGreater(three_triangles, 2 * one_triangle)

    def test_refusals_name_the_file_and_the_fault(self):
        short = self.file("short.out", heights_text([1.0, 2.0, 3.0]))
        bad_grid = self.file("bad.grd", lattice_grid().replace("1 3 1 2 8\r", "1 3 1 2 99\r"))
        cases = [
            ("heights of another grid", [self.grid, short], 1,
             "short.out: holds 3 node heights, but"),
            ("node out of range", [bad_grid], 1, "bad.grd: element 1 names node 99, outside 1..36"),
            ("missing grid", [os.path.join(self.dir.name, "none.grd")], 1, "none.grd: cannot open"),
            ("bad size", [self.grid, "--size", "big"], 2, "'big' is not WIDTHxHEIGHT"),
            ("difference alone", [self.grid, "--difference"], 2, "--difference needs BATHY_TOPO"),
            ("another format", [self.grid, "-o", os.path.join(self.dir.name, "map.jpg")], 2,
             "must be .png, .pdf or .svg"),
            ("coverage of another grid", [self.grid, self.heights, "--coverage",
                                          self.file("few", "terrain-heights node coverage 1\n1\n")],
             1, "few: covers 1 nodes, but"),
            ("free-text units", [self.grid, "--units", "fathoms"], 2, "invalid choice: 'fathoms'"),
        ]
        for label, args, status, says in cases:
            with self.subTest(label):
                out = args[args.index("-o") + 1] if "-o" in args else \
                    os.path.join(self.dir.name, "refused.png")
                result = self.run_plot(*args, *([] if "-o" in args else ["-o", out]))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    PLOT = sys.argv.pop(1)
    unittest.main()
