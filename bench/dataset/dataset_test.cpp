// A small dataset from the generator, read back with the program's own
// readers: the header's fixed columns, the records, and a mesh whose every
// triangle is counter-clockwise, inside the raster and conforming.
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
#include "raster/dem_raster.h"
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
    options_.size = {"T", 360, 4000};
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

}  // namespace
}  // namespace th::bench
