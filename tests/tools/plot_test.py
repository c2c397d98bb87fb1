"""terrain_plot as a user runs it: picture size and format, colours, the grey
of nodes without samples, modes, refusals; and its own readers of the grid
file, of bathy_topo.out, of the node coverage file and of a tile index,
checked against the tools' C++ readers and writer on the same files.

usage: plot_test.py PATH_TO_TERRAIN_PLOT PATH_TO_GRID_DUMP
"""

import base64
import importlib.machinery
import importlib.util
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import matplotlib.image
import matplotlib.pyplot as plt
import numpy as np

PLOT = None  # set from the command line
GRID_DUMP = None
plot = None  # the program loaded as a module, for its readers and figures
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_plot(path):
    loader = importlib.machinery.SourceFileLoader("terrain_plot", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def lattice(n, west=-93.9, south=29.8, step=0.001):
    """Node positions of an n x n lattice numbered row by row from the
    south-west, and its cells split into two counter-clockwise triangles
    (0-based corners)."""
    i, j = np.meshgrid(np.arange(n), np.arange(n))
    x, y = west + step * i.ravel(), south + step * j.ravel()
    triangles = []
    for row in range(n - 1):
        for column in range(n - 1):
            a = column + n * row
            triangles += [(a, a + 1, a + n + 1), (a, a + n + 1, a + n)]
    return x, y, np.array(triangles)


def grid_text(x, y, values, triangles, end="\n"):
    lines = ["plot test", f"{len(triangles)} {len(x)}"]
    lines += [f"{k} {x[k - 1]:.10f} {y[k - 1]:.10f} {float(values[k - 1])!r}" for k in range(1, len(x) + 1)]
    lines += [f"{k} 3 {a + 1} {b + 1} {c + 1}" for k, (a, b, c) in enumerate(triangles, start=1)]
    return end.join(lines) + end


def lattice_grid(n=6):
    """An n x n lattice 0.001 degrees apart, CRLF line ends, depths in the
    fourth column (positive downward, sloping)."""
    x, y, triangles = lattice(n)
    return grid_text(x, y, [0.5 * (k % n) - 1.0 for k in range(n * n)], triangles, end="\r\n")


def heights_text(heights):
    return "".join(f"{k:12d}{h:24.15g}\n" for k, h in enumerate(heights, start=1))


def png_size(path):
    with open(path, "rb") as file:
        return png_size_of(file.read(24))


def png_size_of(content):
    assert content[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", content[16:24])


def number(value):
    """A real as C's %.17g prints it."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%.17g" % value


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()
        plt.close("all")

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb" if isinstance(text, bytes) else "w",
                  **({} if isinstance(text, bytes) else {"newline": ""})) as out:
            out.write(text)
        return path


class PlotTest(Scratch):
    def setUp(self):
        super().setUp()
        self.grid = self.file("mesh.grd", lattice_grid())
        # Heights rising to the north-east, two nodes without samples (0).
        heights = [0.3 * ((k - 1) % 6) + 0.2 * ((k - 1) // 6) - 0.5 for k in range(1, 37)]
        heights[35] = heights[34] = 0.0
        self.heights = self.file("bathy_topo.out", heights_text(heights))

    def run_plot(self, *args):
        return subprocess.run([PLOT, *args], capture_output=True, text=True)

    def assert_picture(self, path, size):
        self.assertEqual(png_size(path), size)
        pixels = matplotlib.image.imread(path)[:, :, :3]
        # The map's own colours, left of the colour bar, leaving out the
        # greys of text, frame and background: a blank or single-colour map
        # has a handful.
        left = pixels[:, : int(pixels.shape[1] * 0.7)].reshape(-1, 3)
        coloured = left[np.ptp(left, axis=1) > 0.1]
        colours = len(np.unique(coloured, axis=0))
        self.assertGreater(colours, 10, f"{path}: only {colours} colours on the map")

    def test_each_mode_writes_a_coloured_map_of_the_requested_size(self):
        modes = [
            ("heights", [self.grid, self.heights], (640, 480)),
            ("difference", [self.grid, self.heights, "--difference"], (500, 700)),
            ("grid values", [self.grid, "--units", "ft", "--title", "Depths"], (1200, 900)),
            ("grid heights", [self.grid, "--heights", "--edges"], (700, 500)),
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

    def test_a_large_mesh_is_one_image_in_vector_pictures(self):
        # 7200 triangles: as vector polygons (or one shaded image each) they
        # made megabytes; as one image under vector axes and text, far less.
        x, y, triangles = lattice(61)
        depths = 3.0 * np.sin(x * 3000.0) + 2.0 * np.cos(y * 2000.0)
        grid = self.file("large.grd", grid_text(x, y, list(depths), triangles))
        for extension in ("svg", "pdf"):
            with self.subTest(extension):
                out = os.path.join(self.dir.name, "large." + extension)
                result = self.run_plot(grid, "-o", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertLess(os.path.getsize(out), 1_000_000)
                with open(out, "rb") as picture:
                    content = picture.read()
                self.assertIn(b"<image" if extension == "svg" else b"/Subtype /Image", content)

    def test_refusals_name_the_file_and_the_fault(self):
        short = self.file("short.out", heights_text([1.0, 2.0, 3.0]))
        bad_grid = self.file("bad.grd", lattice_grid().replace("1 3 1 2 8\r", "1 3 1 2 99\r"))
        empty_mesh = self.file("empty.grd", "no mesh\n0 0\n")
        cases = [
            ("heights of another grid", [self.grid, short], 1,
             "short.out: holds 3 node heights, but"),
            ("node out of range", [bad_grid], 1, "bad.grd: element 1 names node 99, outside 1..36"),
            ("no elements", [empty_mesh], 1, "empty.grd: 0 nodes and 0 elements: nothing to draw"),
            ("missing grid", [os.path.join(self.dir.name, "none.grd")], 1, "none.grd: cannot open"),
            ("bad size", [self.grid, "--size", "big"], 2, "'big' is not WIDTHxHEIGHT"),
            ("difference alone", [self.grid, "--difference"], 2, "--difference needs BATHY_TOPO"),
            ("depths and heights", [self.grid, "--heights", "--grid-depths"], 2,
             "--heights and --grid-depths contradict each other"),
            ("another format", [self.grid, "-o", os.path.join(self.dir.name, "map.jpg")], 2,
             "must be .png, .pdf or .svg"),
            ("coverage of another grid", [self.grid, self.heights, "--coverage",
                                          self.file("few", "terrain-heights node coverage 1\n1\n")],
             1, "few: covers 1 nodes, but"),
            ("free-text units", [self.grid, "--units", "fathoms"], 2, "invalid choice: 'fathoms'"),
            # Once a traceback, or minutes and gigabytes of memory.
            ("size beyond the limit", [self.grid, "--size", "100000x100000"], 2,
             "'100000x100000': at most 10000 pixels each way"),
            ("one side beyond the limit", [self.grid, "--size", "10001x100"], 2,
             "at most 10000 pixels each way"),
            # Once taken silently as US survey feet.
            ("sidecar without a unit", [self.grid, self.heights, "--sidecar", self.file(
                "dem.asc.json", json.dumps({"format": "terrain-heights DEM sidecar"}))], 1,
             "dem.asc.json: no \"vertical_unit\""),
        ]
        for label, args, status, says in cases:
            with self.subTest(label):
                out = args[args.index("-o") + 1] if "-o" in args else \
                    os.path.join(self.dir.name, "refused.png")
                result = self.run_plot(*args, *([] if "-o" in args else ["-o", out]))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertFalse(os.path.exists(out))


    def test_an_output_that_is_an_input_is_refused_and_left_as_it_was(self):
        def named(name, text="input\n"):
            return self.file(name, text)

        def linked(name, target):
            path = os.path.join(self.dir.name, name)
            os.symlink(os.path.basename(target), path)
            return path

        grid_png = named("mesh.png", lattice_grid())
        heights_pdf = named("heights.pdf", heights_text([1.0] * 36))
        coverage_svg = named("coverage.svg")
        sidecar_png = named("units.png")
        header, samples = named("dem.asc"), named("dem.bin")
        header_sidecar = named("dem.asc.json")
        hard_link = os.path.join(self.dir.name, "hard.png")
        os.link(self.grid, hard_link)
        cases = [
            ("the grid", [grid_png], grid_png, grid_png),
            ("the grid", [self.grid], linked("link.svg", self.grid), self.grid),
            ("the grid", [self.grid], hard_link, self.grid),
            ("the heights file", [self.grid, heights_pdf], heights_pdf, heights_pdf),
            ("the coverage file", [self.grid, self.heights, "--coverage", coverage_svg],
             os.path.join(self.dir.name, ".", "coverage.svg"), coverage_svg),
            ("the sidecar", [self.grid, self.heights, "--sidecar", sidecar_png], sidecar_png,
             sidecar_png),
            ("the DEM header's sidecar", [self.grid, self.heights, "--dem", header, samples],
             linked("sidecar.png", header_sidecar), header_sidecar),
            ("the DEM samples", [self.grid, self.heights, "--dem", header, samples],
             linked("samples.pdf", samples), samples),
        ]

        def contents():
            """Each name's content; a link replaced by a picture reads otherwise."""
            return {name: (os.path.islink(path := os.path.join(self.dir.name, name)),
                           open(path, "rb").read()) for name in os.listdir(self.dir.name)}

        before = contents()
        for role, args, out, input_path in cases:
            with self.subTest(f"{role} as {os.path.basename(out)}"):
                result = self.run_plot(*args, "-o", out, "-q")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"the output picture '{out}' is {role} '{input_path}'",
                              result.stderr)
                self.assertEqual(contents(), before)

    def test_the_mesh_image_of_a_vector_picture_stays_within_the_size_limit(self):
        """Its mesh layer is drawn finer than the page, but never beyond the
        largest picture: a page at the limit once made an image twice as wide."""
        x, y, triangles = lattice(21)
        grid = self.file("large.grd", grid_text(x, y, list(np.sin(x * 3000.0)), triangles))
        limit = plot.MAX_SIDE
        self.addCleanup(setattr, plot, "MAX_SIDE", limit)
        plot.MAX_SIDE = 1000  # a small limit keeps the test fast
        for size in ((400, 300), (1000, 800)):
            with self.subTest(size):
                out = os.path.join(self.dir.name, "map.svg")
                self.assertEqual(plot.main([grid, "-o", out, "-q", "--size", "%dx%d" % size]), 0)
                plt.close("all")
                with open(out) as picture:
                    images = re.findall(r'data:image/png;base64,([^"]+)"', picture.read())
                sizes = [png_size_of(base64.b64decode(image)) for image in images]
                largest = max(max(image) for image in sizes)
                self.assertLessEqual(largest, plot.MAX_SIDE, sizes)
                if size == (400, 300):
                    # Finer than the page: taller than the whole page in pixels.
                    self.assertGreater(largest, size[1], sizes)


class MapTest(Scratch):
    """What the map shows, triangle by triangle: the program is run in this
    process, so that its axes place each triangle in the picture."""

    # Heights by lattice column, west to east: deep water, water a hair below
    # 0, land rising to 12 m in the north-east.
    N = 6

    def setUp(self):
        super().setUp()
        self.x, self.y, self.triangles = lattice(self.N)
        column, row = np.arange(self.N * self.N) % self.N, np.arange(self.N * self.N) // self.N
        self.heights = np.select([column < 2, column < 4], [-8.0 + 0.5 * row, -1e-300],
                                 2.0 + row + column)
        self.depth_grid = self.file("depths.grd", grid_text(self.x, self.y, list(-self.heights),
                                                            self.triangles))
        self.height_grid = self.file("heights.grd", grid_text(self.x, self.y, list(self.heights),
                                                              self.triangles))

    def render(self, *args):
        out = os.path.join(self.dir.name, "map.png")
        plt.close("all")
        self.assertEqual(plot.main([*args, "-o", out, "--size", "600x600", "-q"]), 0)
        return plt.gcf(), matplotlib.image.imread(out)[:, :, :3]

    def triangle_colours(self, figure, pixels):
        """Per triangle, the picture's colours at its centroid and halfway
        from there to each corner; None for one under the legend."""
        axes = figure.axes[0]
        legend = axes.get_legend()
        legend = legend.get_window_extent() if legend else None
        colours = []
        for corners in self.triangles:
            points = np.column_stack((self.x[corners], self.y[corners]))
            centroid = points.mean(axis=0)
            inside = np.vstack((centroid, (points + centroid) / 2))
            at = axes.transData.transform(inside)
            if legend and any(legend.contains(*point) for point in at):
                colours.append(None)
                continue
            rows = (pixels.shape[0] - at[:, 1]).astype(int)
            colours.append(pixels[rows, at[:, 0].astype(int)])
        return colours

    def test_each_triangle_has_one_colour_on_its_side_of_the_shoreline(self):
        corner_heights = self.heights[self.triangles]
        below, above = (corner_heights < 0).all(axis=1), (corner_heights > 0).all(axis=1)
        top = int(np.argmax(corner_heights.mean(axis=1)))
        modes = [
            ("depths by default", [self.depth_grid]),
            ("the old switch for depths", [self.depth_grid, "--grid-depths"]),
            ("heights", [self.height_grid, "--heights"]),
            ("a range of land only", [self.depth_grid, "--range", "1", "5"]),
            ("a range of water only", [self.depth_grid, "--range", "-5", "-1"]),
        ]
        for label, args in modes:
            with self.subTest(label):
                colours = self.triangle_colours(*self.render(*args))
                checked = 0
                for k, samples in enumerate(colours):
                    if samples is None or not (below[k] or above[k]):
                        continue
                    checked += 1
                    self.assertTrue(np.all(samples == samples[0]), f"triangle {k} is not flat")
                    red, green, blue = samples[0]
                    water = blue > max(red, green)
                    self.assertEqual(water, bool(below[k]),
                                     f"triangle {k} (heights {corner_heights[k]}) drawn "
                                     f"{'water' if water else 'land'}")
                self.assertGreater(checked, 30)
                if label == "depths by default":
                    # The highest land is drawn in a colour, not white.
                    self.assertLess(min(colours[top][0]), 0.75, "the top land colour is white")

    def test_a_run_over_its_own_grid_differs_by_nothing_in_either_convention(self):
        # The run's heights in metres (the sidecar says so) equal the grid's
        # heights: every triangle takes the colour of a difference of 0.
        bathy_topo = self.file("bathy_topo.out", heights_text(self.heights))
        sidecar = self.file("dem.asc.json", json.dumps(
            {"format": "terrain-heights DEM sidecar", "vertical_unit": "metre"}))
        coverage = self.file("coverage", "\n".join(
            ["terrain-heights node coverage 36"] + ["1"] * 36) + "\n")
        zero = np.array(plt.get_cmap("RdBu_r")(0.5)[:3])
        for label, args in (("depths by default", [self.depth_grid]),
                            ("the old switch for depths", [self.depth_grid, "--grid-depths"]),
                            ("heights", [self.height_grid, "--heights"])):
            with self.subTest(label):
                colours = self.triangle_colours(*self.render(
                    *args, bathy_topo, "--difference", "--sidecar", sidecar,
                    "--coverage", coverage))
                for k, samples in enumerate(colours):
                    if samples is not None:
                        self.assertTrue(np.all(np.abs(samples - zero) < 1.5 / 255),
                                        f"triangle {k}: {samples[0]}, not the colour of 0")

    def test_axes_name_degrees_or_metres(self):
        cases = [
            ("longitude and latitude", (-93.9, 29.8, 0.001), "longitude (°)", "latitude (°)"),
            ("UTM", (408353.0, 3292600.0, 100.0), "easting (m)", "northing (m)"),
        ]
        for label, (west, south, step), x_label, y_label in cases:
            with self.subTest(label):
                x, y, triangles = lattice(self.N, west, south, step)
                grid = self.file("mesh.grd", grid_text(x, y, list(-self.heights), triangles))
                axes = self.render(grid)[0].axes[0]
                self.assertEqual((axes.get_xlabel(), axes.get_ylabel()), (x_label, y_label))


# A grid the fixtures below vary: a square of four nodes, two elements.
SQUARE = b"square\n2 4\n1 0.0 0.0 1.5\n2 1.0 0.0 -2.5\n3 1.0 1.0 3.0\n4 0.0 1.0 0.0\n" \
         b"1 3 1 2 3\n2 3 1 3 4\n"

# Free-form forms the C++ reader reads, and forms it refuses: the plot's
# reader must read the same values or fail on the same line in the same words.
GRID_FIXTURES = [
    ("the bundled small mesh", os.path.join(ROOT, "examples", "small", "mesh.grd"), True),
    ("the real CRLF mesh", os.path.join(ROOT, "tests", "data", "mesh_siesta_key_fl.grd"), True),
    ("commas, tabs, signs, D exponents, extra fields",
     b"free form\n 2 , 4\n1,-93.9,+29.8,1.5D+02\n2\t-93.899\t29.8\t-2.5d-1 extra 7\n"
     b"+3 , -93.899 , 29.801 , .5E1,\n4 -93.9 29.801 7. \t# note\n1 3 1 2 3 junk\n2,3,1,3,4\n",
     True),
    ("one record a line with tabs, signs, D exponents, notes after the fields",
     b"plain\n2 4\n1\t-93.9\t+29.8\t1.5D+02 note\n2 -93.899 29.8 -2.5d-1,7\n"
     b"3 -93.899 29.801 .5E1\t#\n4 -93.9 29.801 7.\n1 3 1 2 3 x\n2 3 +1 3 4\n", True),
    ("records over several lines, blank lines, a leading comma",
     b"spread\n2 4\n1 0.0\n0.0\n1.0\n\n2 1.0 0.0 2.0\n, 3 1.0 1.0 3.0\n4 0.0 1.0\t4.0\n1 3\n"
     b"1 2 3\n2 3 1 3 4\n", True),
    ("mixed line ends, control bytes after the fields, boundary lines, no final line end",
     b"a\rb header\r\n2 4\r\n1 0 0 1 \x0bnote\r\n2 1 0 2\n3 1 1 3 \x0c\r\n4 0 1 4 \x85\r\n"
     b"1 3 1 2 3\r\n2 3 1 3 4\r\n2 = number of open boundaries\r\n\r\nlast line\r", True),
    ("overflow, underflow, the smallest subnormal",
     SQUARE.replace(b"1.5\n", b"1e999\n").replace(b"-2.5\n", b"-1e-999\n")
     .replace(b"3.0\n", b"4.9e-324\n"), True),
    ("no nodes, no elements", b"nothing\n0 0\n", True),
    ("two commas in a row", SQUARE.replace(b"1 0.0 0.0", b"1,,0.0,0.0"), False),
    ("NaN", SQUARE.replace(b"1.5\n", b"NaN\n"), False),
    ("infinity as a word", SQUARE.replace(b"1.5\n", b"inf\n"), False),
    ("an underscore in a number", SQUARE.replace(b"\n2 1.0", b"\n2_0 1.0"), False),
    ("a node number written as a real", SQUARE.replace(b"\n2 1.0", b"\n2.0 1.0"), False),
    ("a node number beyond 32 bits", SQUARE.replace(b"\n2 1.0", b"\n2147483648 1.0"), False),
    ("a real of 128 characters", SQUARE.replace(b"1.5\n", b"0." + b"0" * 125 + b"1\n"), False),
    ("an exponent without digits", SQUARE.replace(b"1.5\n", b"1.5E\n"), False),
    ("a hexadecimal real", SQUARE.replace(b"1.5\n", b"0x1p3\n"), False),
    ("a no-break space", SQUARE.replace(b"\n2 1.0", b"\n2\xa01.0"), False),
    ("a form feed inside a field", SQUARE.replace(b"1.5\n", b"1.5\x0c\n"), False),
    ("a real count", SQUARE.replace(b"2 4\n", b"2.0 4\n"), False),
    ("negative counts", SQUARE.replace(b"2 4\n", b"-2 4\n"), False),
    ("fewer nodes than counted", SQUARE.replace(b"2 4\n", b"2 9\n"), False),
    ("carriage returns alone as line ends", SQUARE.replace(b"\n", b"\r"), False),
    ("an empty file", b"", False),
    ("a trailing line of more than 1 MiB", SQUARE + b"x" * (2 ** 20 + 1) + b"\n", False),
]

LONG = b"1" + b"0" * 200
HEIGHTS_FIXTURES = [
    ("as the run writes them, non-finite words too",
     "".join(f"{k:12d}{h:>24}\n" for k, h in enumerate(
         ["-1.50000000000000", "0.100000000000000", "NaN", "Infinity", "-Infinity",
          "0.1234567890123457E+016"], start=1)).encode(), True),
    ("tabs, signs, D exponents, CRLF, blank lines at the end",
     b"1\t+1.5D+02\r\n+2 -2.5d-1\r\n3 .5\r\n\r\n  \t\r\n", True),
    ("long decimals, NaN payloads, the smallest subnormal",
     b"1 " + LONG + b"\n2 -nan(abc)\n3 inf\n4 0." + LONG[::-1] + b"\n5 4.9e-324\n", True),
    ("a blank line between nodes", b"1 2.0\n\n2 3.0\n", False),
    ("three fields", b"1 2.0 3.0\n", False),
    ("no height", b"1\n", False),
    ("a node number written as a real", b"1.0 2.0\n", False),
    ("a plus sign before inf", b"1 +inf\n", False),
    ("a comma as separator", b"1,2.0\n", False),
    ("a form feed after the height", b"1 2.0\x0c\n", False),
    ("a long decimal that underflows", b"1 0." + b"0" * 400 + b"1\n", False),
    ("a line of more than 1 MiB", b"1 2.0\n2 " + b"0" * (2 ** 20) + b"\n", False),
]


class ReaderTest(Scratch):
    def fixture(self, source):
        return source if isinstance(source, str) else self.file("fixture", source)

    def cpp(self, kind, path):
        result = subprocess.run([GRID_DUMP, kind, path], capture_output=True)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        if result.returncode:
            return "refused", result.stderr.decode("latin-1").rstrip("\n")
        return "read", result.stdout.decode("latin-1").split("\n")[:-1]

    def python_grid(self, path):
        try:
            grid = plot.read_grid_file(path)
        except plot.InputError as error:
            return "refused", str(error)
        lines = ["header " + grid.header]
        lines += [f"node {n} {number(x)} {number(y)} {number(v)}"
                  for n, x, y, v in zip(grid.node_numbers, grid.x, grid.y, grid.values)]
        lines += [f"element {n} {count} {a} {b} {c}" for n, count, (a, b, c)
                  in zip(grid.element_numbers, grid.vertex_counts, grid.corners)]
        return "read", lines + ["trailing " + line for line in grid.trailing_lines]

    def python_heights(self, path):
        try:
            nodes, heights = plot.read_heights_file(path)
        except plot.InputError as error:
            return "refused", str(error)
        return "read", [f"height {n} {number(h)}" for n, h in zip(nodes, heights)]

    def test_grid_reader_reads_what_the_cpp_reader_reads(self):
        for label, source, readable in GRID_FIXTURES:
            with self.subTest(label):
                path = self.fixture(source)
                expected = self.cpp("grid", path)
                self.assertEqual(expected[0], "read" if readable else "refused", expected[1])
                self.assertEqual(self.python_grid(path), expected)

    def test_heights_reader_reads_what_the_cpp_reader_reads(self):
        for label, source, readable in HEIGHTS_FIXTURES:
            with self.subTest(label):
                path = self.fixture(source)
                expected = self.cpp("heights", path)
                self.assertEqual(expected[0], "read" if readable else "refused", expected[1])
                self.assertEqual(self.python_heights(path), expected)

    def test_coverage_reader_reads_what_the_cpp_writer_writes(self):
        for bits in ("1", "0110100", "1" * 1000 + "0"):
            with self.subTest(bits[:10]):
                path = os.path.join(self.dir.name, "coverage")
                result = subprocess.run([GRID_DUMP, "write-coverage", path, bits],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                covered = plot.read_coverage(path, len(bits), "mesh.grd")
                self.assertEqual("".join("1" if c else "0" for c in covered), bits)


CELL = 9.259259240934625e-05  # the program's fixed sample spacing, in degrees


def write_pair(folder, name, cols, rows, west, south, sample):
    """A DEM pair NAME.asc / NAME.bin: sample(r, c) at row r (1 the northern)
    and column c; each record the samples, then as many bytes of zeros."""
    with open(os.path.join(folder, name + ".asc"), "w") as header:
        header.write(f"ncols {cols}\nnrows {rows}\nxllcorner {west:.12f}\nyllcorner {south:.12f}\n"
                     "cellsize 0.000093\nNODATA_value -9999\n")
    with open(os.path.join(folder, name + ".bin"), "wb") as samples:
        for r in range(1, rows + 1):
            samples.write(struct.pack(f"<{cols}d", *(sample(r, c) for c in range(1, cols + 1))))
            samples.write(bytes(8 * cols))


def quoted(name):
    return '"' + name.replace('"', '""') + '"' if any(c in name for c in ' \t"') else name


def write_pair_and_tiles(folder, cols, rows, west, south, sample, first_columns, first_rows):
    """dem.asc / dem.bin, and the same samples cut into tiles (names with a
    blank and a quote) on a lattice of its size, indexed by tiles.idx."""
    write_pair(folder, "dem", cols, rows, west, south, sample)
    lines = ["# cut from dem.asc", f"lattice {west!r} {south!r} {cols} {rows}"]
    for i, c0 in enumerate(first_columns):
        for j, r0 in enumerate(first_rows):
            tile_cols = (first_columns[i + 1] if i + 1 < len(first_columns) else cols + 1) - c0
            tile_rows = (first_rows[j + 1] if j + 1 < len(first_rows) else rows + 1) - r0
            name = f'tile "{c0}" {r0}'
            write_pair(folder, name, tile_cols, tile_rows, west + (c0 - 1) * CELL,
                       south + (rows - (r0 + tile_rows - 1)) * CELL,
                       lambda r, c, r0=r0, c0=c0: sample(r + r0 - 1, c + c0 - 1))
            lines.append(f"tile {c0} {r0} {quoted(name + '.asc')} {quoted(name + '.bin')}")
    with open(os.path.join(folder, "tiles.idx"), "w") as index:
        index.write("\n".join(lines) + "\n")
    return os.path.join(folder, "tiles.idx")


class TileIndexTest(Scratch):
    """The plot's reader of a tile index against the C++ reader, and --dem
    INDEX against --dem HEADER SAMPLES on an index cut from the pair."""

    def setUp(self):
        super().setUp()
        self.west, self.south = -93.9, 29.8
        # 10 x 10 samples with a corner of no data; the mesh's 6 x 6 nodes,
        # 0.001 degrees apart, lie over the raster's west part.
        self.index = write_pair_and_tiles(
            self.dir.name, 30, 30, self.west, self.south,
            lambda r, c: -9999.0 if r < 12 and c > 16 else 0.25 * c - 0.5 * r, [1, 9, 20], [1, 14])
        self.grid = self.file("mesh.grd", lattice_grid())
        self.heights = self.file("bathy_topo.out",
                                 heights_text([0.1 * k - 1.0 for k in range(1, 37)]))

    def overlapping_tile(self):
        """The line of a 3 x 3 tile at its true place, lattice columns and
        rows 2..4, which the first tile holds too."""
        write_pair(self.dir.name, "extra", 3, 3, self.west + CELL, self.south + 26 * CELL,
                   lambda r, c: 1.0)
        return "tile 2 2 extra.asc extra.bin\n"

    def cpp_index(self, path):
        result = subprocess.run([GRID_DUMP, "index", path], capture_output=True)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        if result.returncode:
            return "refused", self.where(result.stderr.decode("latin-1"))
        lines = []
        for line in result.stdout.decode("latin-1").split("\n")[:-1]:
            if line.startswith("tile "):
                # The C++ dump also gives each tile's size, from its header,
                # which the plot's reader leaves to terrain_check_grid.
                head, samples = line.split("\t", 1)
                words = head.split(" ", 6)
                line = f"tile {words[1]} {words[2]} {words[3]} {words[6]}\t{samples}"
            lines.append(line)
        return "read", lines

    @staticmethod
    def where(message):
        """The index and line a refusal names."""
        found = re.search(r"tile index '[^']*'(, line \d+)?", message)
        return found.group(0) if found else message

    def python_index(self, path):
        try:
            index = plot.read_tile_index(path)
        except plot.InputError as error:
            return "refused", self.where(str(error))
        return "read", [f"lattice {number(index.west)} {number(index.south)} {index.columns} "
                        f"{index.rows}"] + [f"tile {line} {column} {row} {header}\t{samples}"
                                            for line, column, row, header, samples in index.tiles]

    def test_index_reader_reads_what_the_cpp_reader_reads(self):
        tiles = "tile 1 1 \"tile \"\"1\"\" 1.asc\" \"tile \"\"1\"\" 1.bin\"\n"
        lattice = f"lattice {self.west!r} {self.south!r} 30 30\n"
        cases = [
            ("the cut index", None, True),
            ("comments, blanks, CRLF, signs and a full-precision corner",
             "  # lattice first\r\n\n\t" + "lattice -93.900000000000006 2.98e1 +30 30\r\n"
             + "# the one tile\n" + tiles.replace("tile 1 1", "tile +1 1\t"), True),
            ("a tile before the lattice", tiles + lattice, False),
            ("a second lattice", lattice + tiles + lattice, False),
            ("no tile", lattice, False),
            ("a quote left open", lattice + 'tile 1 1 "a.asc b.bin\n', False),
            ("a quote followed by a letter", lattice + 'tile 1 1 "a"x b.bin\n', False),
            ("a tile of four words", lattice + "tile 1 1 a.asc\n", False),
            ("a column of 0", lattice + tiles.replace("tile 1 1", "tile 0 1"), False),
            ("an underscore in a count", lattice.replace(" 30 30", " 3_0 30") + tiles, False),
            ("a corner not finite", lattice.replace(repr(self.west), "inf") + tiles, False),
            ("a hexadecimal corner", lattice.replace(repr(self.west), "0x1p-3") + tiles, False),
            ("an unknown keyword", lattice + tiles + "tiles 1 1 a b\n", False),
            # The fifth field: a spacing, which these tiles' headers fit.
            ("the fixed spacing stated", lattice.replace(" 30 30", " 30 30 9.259259240934625e-05") + tiles,
             True),
            ("a spacing of 0", lattice.replace(" 30 30", " 30 30 0") + tiles, False),
            ("a negative spacing", lattice.replace(" 30 30", " 30 30 -1e-5") + tiles, False),
            ("a spacing not finite", lattice.replace(" 30 30", " 30 30 inf") + tiles, False),
            ("a lattice line of seven words", lattice.replace(" 30 30", " 30 30 1e-5 1") + tiles, False),
            ("a finer spacing than the tiles were cut at", lattice.replace(" 30 30", " 30 30 3e-05") + tiles,
             None),
            # An index cut for one mesh: the mesh and the blocks left out.
            ("a cut index", lattice + 'mesh "my mesh.grd"\n' + tiles + "omitted 11 1 20 30\n", True),
            ("omitted tiles without the mesh", lattice + tiles + "omitted 11 1 20 30\n", False),
            ("a second mesh line", lattice + "mesh a.grd\nmesh b.grd\n" + tiles, False),
            ("a mesh line before the lattice", "mesh a.grd\n" + lattice + tiles, False),
            ("an omitted block beyond the lattice", lattice + "mesh a.grd\n" + tiles + "omitted 11 1 21 30\n",
             False),
            ("an omitted block of 0 rows", lattice + "mesh a.grd\n" + tiles + "omitted 11 1 20 0\n", False),
            # Checks that need the tiles' headers: the C++ reader's alone.
            ("a comment of more than 1 MiB", "#" + "x" * 2 ** 20 + "\n" + lattice + tiles, False),
            ("a tile reaching beyond the lattice", lattice.replace(" 30 30", " 5 30") + tiles,
             None),
            ("overlapping tiles", lattice + tiles + self.overlapping_tile(), None),
        ]
        for label, text, readable in cases:
            with self.subTest(label):
                path = self.index if text is None else self.file("case.idx", text)
                expected = self.cpp_index(path)
                self.assertEqual(expected[0], "refused" if readable is not True else "read",
                                 expected[1])
                if readable is not None:
                    self.assertEqual(self.python_index(path), expected)
                self.assertEqual(plot.is_tile_index(path),
                                 label not in ("a tile before the lattice", "a mesh line before the lattice",
                                               "a comment of more than 1 MiB"))
        self.assertFalse(plot.is_tile_index(os.path.join(self.dir.name, "dem.asc")))
        # The spacing as the C++ reader takes it: stated, or the fixed one.
        self.assertEqual(plot.read_tile_index(self.index).spacing, CELL)
        finer = self.file("finer.idx", lattice.replace(" 30 30", " 30 30 3.08641975308642e-05") + tiles)
        self.assertEqual(plot.read_tile_index(finer).spacing, 1 / 32400)

    def test_an_index_cut_from_a_pair_draws_the_pairs_picture(self):
        names = {}
        for label, sidecar in (("without sidecar", None), ("with a sidecar in metres", "metre")):
            for dem in ("dem.asc", "tiles.idx"):
                path = os.path.join(self.dir.name, dem + ".json")
                if sidecar:
                    self.file(dem + ".json", json.dumps({"format": "terrain-heights DEM sidecar",
                                                         "vertical_unit": sidecar}))
                elif os.path.exists(path):
                    os.remove(path)
            with self.subTest(label):
                pair_png = os.path.join(self.dir.name, "pair.png")
                index_png = os.path.join(self.dir.name, "index.png")
                by_pair = subprocess.run(
                    [PLOT, self.grid, self.heights, "--dem", os.path.join(self.dir.name, "dem.asc"),
                     os.path.join(self.dir.name, "dem.bin"), "-o", pair_png], capture_output=True)
                by_index = subprocess.run([PLOT, self.grid, "--dem", self.index, self.heights, "-o",
                                           index_png], capture_output=True)
                self.assertEqual(by_pair.returncode, 0, by_pair.stderr)
                self.assertEqual(by_index.returncode, 0, by_index.stderr)
                self.assertEqual(by_index.stderr, by_pair.stderr.replace(b"dem.asc", b"tiles.idx"))
                with open(pair_png, "rb") as a, open(index_png, "rb") as b:
                    names[label] = a.read()
                    self.assertEqual(b.read(), names[label])
        # The sidecar's unit and the coverage's grey both reach the picture.
        self.assertNotEqual(names["without sidecar"], names["with a sidecar in metres"])
        no_dem = os.path.join(self.dir.name, "no-dem.png")
        self.assertEqual(subprocess.run([PLOT, self.grid, self.heights, "--sidecar",
                                         os.path.join(self.dir.name, "dem.asc.json"), "-o", no_dem],
                                        capture_output=True).returncode, 0)
        with open(no_dem, "rb") as picture:
            self.assertNotEqual(picture.read(), names["with a sidecar in metres"])

    def test_a_tile_is_an_input_and_a_faulty_index_draws_nothing(self):
        tile = os.path.join(self.dir.name, 'tile "9" 14.bin')
        with open(tile, "rb") as file:
            before = file.read()
        # Through a link, as the picture's extension must be one it knows.
        link = os.path.join(self.dir.name, "tile.png")
        os.symlink(os.path.basename(tile), link)
        result = subprocess.run([PLOT, self.grid, self.heights, "--dem", self.index, "-o", link],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(f"is the tile samples of index line 6 '{tile}'", result.stderr)
        with open(tile, "rb") as file:
            self.assertEqual(file.read(), before)
        # Overlapping tiles, which only the C++ reader sees: refused through
        # terrain_check_grid before anything is drawn.
        with open(self.index) as file:
            text = file.read()
        overlapping = self.file("overlap.idx", text + self.overlapping_tile())
        out = os.path.join(self.dir.name, "overlap.png")
        result = subprocess.run([PLOT, self.grid, self.heights, "--dem", overlapping, "-o", out],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("overlaps the tile of", result.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    PLOT, GRID_DUMP = sys.argv.pop(1), sys.argv.pop(1)
    plot = load_plot(PLOT)
    unittest.main()
