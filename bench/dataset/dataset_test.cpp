// A small dataset from the generator, read back with the program's own
// readers: the header's fixed columns, the records, and a mesh whose every
// triangle is counter-clockwise, inside the raster and conforming. And a
// small coast: its index and tiles as the program reads them, the run over
// it at 1 and 2 ranks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/process_stop.h"
#include "dataset.h"
#include "mesh/grid_file.h"
#include "mesh/node_neighbors.h"
#include "program_runner.h"
#include "raster/dem_mosaic.h"
#include "raster/dem_raster.h"
#include "raster/dem_source.h"
#include "terrain/element_sampling.h"
#include "units/unit_pool.h"

namespace th::bench {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DatasetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/dataset_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    options_.size = {"T", 360, 4000, std::nullopt};
    options_.threads = 3;
    summary_ = writeDataset(options_, root_ / "a");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static inline fs::path root_;
  static inline DatasetOptions options_;
  static inline DatasetSummary summary_;
};

TEST_F(DatasetTest, HeaderReadsBackAsTheRasterTheSamplesDescribe) {
  const fs::path dir = root_ / "a";
  UnitPool pool;
  pool.verbose = false;
  const int32_t unit = checkOutUnit(pool);
  ASSERT_TRUE(openForReading(pool, unit, (dir / demHeaderFileName).string()));
  DemRaster dem;
  int32_t demUnit = 0;
  readDemHeader(pool, unit, (dir / demHeaderFileName).string(), (dir / sampleFileName).string(), dem, demUnit);
  EXPECT_EQ(dem.demNumCols, 360);
  EXPECT_EQ(dem.demNumRows, 360);
  EXPECT_EQ(dem.demWest, -94.0);
  EXPECT_EQ(dem.demSouth, 29.0);

  const std::string samples = contents(dir / sampleFileName);
  ASSERT_EQ(samples.size(), 16u * 360 * 360);
  int64_t missing = 0, land = 0, sea = 0;
  bool secondHalvesZero = true;
  for (int r = 0; r < 360; ++r) {
    const char* record = samples.data() + static_cast<std::size_t>(r) * 16 * 360;
    secondHalvesZero = secondHalvesZero && std::all_of(record + 8 * 360, record + 16 * 360, [](char b) { return b == 0; });
    for (int c = 0; c < 360; ++c) {
      double v;
      std::memcpy(&v, record + 8 * c, 8);
      if (v == noDataValue) {
        ++missing;
        continue;
      }
      ASSERT_TRUE(v >= -60.0 && v <= 40.0) << "row " << r + 1 << " column " << c + 1 << ": " << v;
      (v > 0.0 ? land : sea)++;
    }
  }
  EXPECT_TRUE(secondHalvesZero);
  EXPECT_EQ(missing, summary_.missingSamples);
  EXPECT_GT(missing, 360 * 360 / 100);  // a few per cent in patches
  EXPECT_LT(missing, 360 * 360 / 10);
  EXPECT_GT(land, 360 * 360 / 4);
  EXPECT_GT(sea, 360 * 360 / 4);
}

TEST_F(DatasetTest, MeshIsCounterClockwiseConformingAndInsideTheRaster) {
  const fs::path dir = root_ / "a";
  const fs::path previous = fs::current_path();
  fs::current_path(dir);  // loadGrid opens bathy_topo.out where it runs
  UnitPool pool;
  pool.verbose = false;
  MeshState mesh;
  const int32_t unit = checkOutUnit(pool);
  ASSERT_TRUE(openForReading(pool, unit, gridFileName));
  loadGrid(pool, unit, outputGridFileName, mesh);
  fs::current_path(previous);

  ASSERT_FALSE(mesh.gridIncomplete);
  ASSERT_EQ(mesh.numElements, summary_.numElements);
  EXPECT_NEAR(mesh.numElements, 4000, 400);
  for (int32_t n = 1; n <= mesh.numNodes; ++n) ASSERT_EQ(mesh.nodes[n - 1].id, n);

  const double cell = fixedDemCellSize;
  const double east = -94.0 + 359 * cell, north = 29.0 + 359 * cell;
  for (const Triangle& record : mesh.triangles) {
    const TriangleShape t = triangleShape(mesh, record);
    const auto& x = t.vertexX;
    const auto& y = t.vertexY;
    const double twiceArea = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    ASSERT_GT(twiceArea, 0.0) << "element " << record.id;
    ASSERT_TRUE(getWest(t) >= -94.0 && getSouth(t) >= 29.0 && getEast(t) <= east && getNorth(t) <= north) << "element " << record.id;
  }

  // The program's finder stops on a 16th neighbour or coincident neighbours,
  // and gives a triangle a slot at each corner only when the mesh is
  // counter-clockwise and conforming there.
  EXPECT_NO_THROW(buildNodeNeighbors(mesh));
  int64_t filledSlots = 0;
  for (const int32_t shape : mesh.neighbors.shapes) filledSlots += shape != 0;
  EXPECT_EQ(filledSlots, 3 * static_cast<int64_t>(mesh.numElements));
}

TEST_F(DatasetTest, SameOptionsGiveTheSameBytesWhateverTheThreads) {
  DatasetOptions again = options_;
  again.threads = 1;
  writeDataset(again, root_ / "b");
  for (const char* name : {demHeaderFileName, sampleFileName, gridFileName, namesFileName, summaryFileName})
    EXPECT_TRUE(contents(root_ / "a" / name) == contents(root_ / "b" / name)) << name;
}

// A coast a few hundred cells across: tiles of 300 x 100 cells on a 2400 x
// 640 lattice, about 20 of its 56 slots written.
class CoastTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/coast_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    options_.size = {"TC", 0, 6000, CoastLayout{2400, 400, 0.1, 300, 100, 40.0, 1600.0, 30.0}};
    options_.threads = 3;
    summary_ = writeDataset(options_, root_ / "a");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static inline fs::path root_;
  static inline DatasetOptions options_;
  static inline DatasetSummary summary_;
};

TEST_F(CoastTest, TilesLieAlongTheShoreAndEveryElementInsideTheLattice) {
  const fs::path dir = root_ / "a";
  const DemMosaic mosaic = readDemMosaic((dir / indexFileName).string());
  const DemRaster& lattice = mosaic.lattice();
  EXPECT_EQ(lattice.demNumCols, 2400);
  EXPECT_EQ(lattice.demNumRows, 640);  // the band's 400 rows and its climb of 0.1 x 2399
  EXPECT_EQ(summary_.latticeColumns, lattice.demNumCols);
  EXPECT_EQ(summary_.latticeRows, lattice.demNumRows);
  EXPECT_EQ(lattice.demWest, -94.0);
  EXPECT_EQ(lattice.demSouth, 29.0);
  ASSERT_EQ(static_cast<int32_t>(mosaic.tiles().size()), summary_.numTiles);
  EXPECT_GT(summary_.numTiles, 8);   // every column of slots has one
  EXPECT_LT(summary_.numTiles, 28);  // and most slots are holes

  // The tiles' samples through the program's source: heights or missing,
  // counted as the summary says; land and sea in every column of slots.
  DemMosaicSource source(mosaic);
  int64_t usable = 0, missing = 0;
  uint64_t bytes = 0;
  std::vector<int> land(8, 0), sea(8, 0);
  for (const DemMosaicTile& tile : mosaic.tiles()) {
    bytes += fs::file_size(tile.sampleFile);
    const SampleRows rows = source.rows(tile.firstRow, tile.lastRow(), tile.firstColumn, tile.lastColumn());
    for (int32_t r = 0; r < tile.raster.demNumRows; ++r)
      for (int32_t c = 0; c < tile.raster.demNumCols; ++c) {
        const double v = rows.row(r)[c];
        if (v == noDataValue) {
          ++missing;
          continue;
        }
        ASSERT_TRUE(v >= -60.0 && v <= 40.0) << tile.headerFile << ": " << v;
        ++usable;
        (v > 0.0 ? land : sea)[(tile.firstColumn - 1) / 300]++;
      }
  }
  EXPECT_EQ(usable, summary_.usableSamples);
  EXPECT_EQ(missing, summary_.missingSamples);
  EXPECT_EQ(bytes, summary_.sampleFileBytes);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(land[k] > 0 && sea[k] > 0) << "slot column " << k + 1;

  // Every element inside the lattice; offshore and inland ones in holes.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  UnitPool pool;
  pool.verbose = false;
  MeshState mesh;
  const int32_t unit = checkOutUnit(pool);
  ASSERT_TRUE(openForReading(pool, unit, gridFileName));
  loadGrid(pool, unit, outputGridFileName, mesh);
  fs::current_path(previous);
  ASSERT_EQ(mesh.numElements, summary_.numElements);
  int64_t inHoles = 0;
  std::vector<int32_t> found;
  for (const Triangle& record : mesh.triangles) {
    const TriangleShape t = triangleShape(mesh, record);
    // The program's rule: the whole extent inside the lattice. (A thin
    // triangle may still hold no sample.)
    ASSERT_TRUE(getWest(t) >= lattice.demWest && getEast(t) <= lattice.demEast && getSouth(t) >= lattice.demSouth &&
                getNorth(t) <= lattice.demNorth)
        << "element " << record.id;
    const RasterWindow w = rasterWindow(t, lattice);
    if (w.empty()) continue;
    mosaic.tilesMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
    inHoles += found.empty();
  }
  EXPECT_GT(inHoles, mesh.numElements / 20);
  EXPECT_LT(inHoles, mesh.numElements / 2);
  EXPECT_NO_THROW(buildNodeNeighbors(mesh));
}

TEST_F(CoastTest, SameOptionsGiveTheSameBytesWhateverTheThreads) {
  DatasetOptions again = options_;
  again.threads = 1;
  writeDataset(again, root_ / "b");
  std::vector<std::string> names = {indexFileName, gridFileName, namesFileName, summaryFileName};
  for (const auto& entry : fs::directory_iterator(root_ / "a" / tilesDirName))
    names.push_back(std::string(tilesDirName) + "/" + entry.path().filename().string());
  for (const std::string& name : names)
    EXPECT_TRUE(contents(root_ / "a" / name) == contents(root_ / "b" / name)) << name;
}

TEST_F(CoastTest, RunsWithOneAndTwoRanksAlike) {
  const std::string dir = (root_ / "a").string();
  const std::string names = contents(root_ / "a" / namesFileName);
  std::string heights;
  for (const int ranks : {1, 2}) {
    fs::remove(root_ / "a" / "bathy_topo.out");
    const auto run = th::testing_support::runProgram(dir, ranks, names);
    ASSERT_EQ(run.exitStatus, 0) << ranks << " ranks: " << run.err;
    const std::string got = contents(root_ / "a" / "bathy_topo.out");
    ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), summary_.numNodes);
    if (ranks == 1) heights = got;
    EXPECT_TRUE(got == heights) << ranks << " ranks";
  }
}

}  // namespace
}  // namespace th::bench
