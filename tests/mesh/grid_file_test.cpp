/*
 * Checks the grid reader and writer by running small grid texts through loadGrid and dumpGrid and
 * comparing the printed messages, the mesh and the written file exactly. loadText is the usual
 * path: it puts the text in a scratch directory, reads it through a pool unit and returns the
 * captured output. The output units stay open in that pool after a load, so tests that load twice
 * take a second pool. Relative output names land in the scratch directory, which must therefore
 * exist before the load. Fatal errors arrive as ProcessStop exceptions, which stopOf hands back so
 * their status and text can be compared.
 */
#include "mesh/grid_file.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mesh/mesh_entities.h"
#include "mesh_test_support.h"
#include "units/unit_pool.h"

namespace th {
namespace {

using testing::CoutCapture;
using testing::loadRealMesh;
using testing::readWholeFile;
using testing::ScratchDirectory;
using testing::stopOf;

// Loads a grid text through a unit of the pool, as the driver does, and
// returns what loadGrid printed.
std::string loadText(ScratchDirectory& dir, UnitPool& pool, const std::string& text,
                     MeshState& mesh, const std::string& outputGrid = "out.grd") {
  const std::string path = dir.write("in.grd", text);
  const int32_t unit = checkOutUnit(pool);
  EXPECT_TRUE(openForReading(pool, unit, path));
  // Capturing starts just before the load, so the returned text holds what loadGrid prints and
  // nothing from the set-up.
  CoutCapture capture;
  loadGrid(pool, unit, outputGrid, mesh);
  // Closes the grid's own unit alone; the output grid and bathy_topo.out that loadGrid opened stay
  // open in the pool for the caller to inspect.
  closeAndReturnUnit(pool, unit);
  return capture.text();
}

// The message names nodes first, while the file's count line "3 4" gives elements first. Each
// count is right-aligned in seven columns after one blank, so swapped counts or a changed width
// both fail the comparison.
const std::string countMessage34 =
    "SUBROUTINE loadGrid: BRENIX grid contains       4 nodes and       3 elements.\n";

// Problem reports start with a blank, which the count message lacks; the cases compare the whole
// output, so the difference matters.
std::string report(const std::string& problem) { return " SUBROUTINE loadGrid: " + problem + "\n"; }

struct NodeRow {
  int32_t id;
  double x, y, depth;
};
// v1 to v3 are the numbers of the nodes, not their positions in the file. The two differ when
// nodes are not numbered from 1: an element naming 1 2 3 among nodes 10, 20 and 30 is expected as
// {7, 10, 20, 30}.
struct ElementRow {
  int32_t id;
  int32_t v1, v2, v3;
};

const std::vector<NodeRow> fourNodes{
    {1, 0.0, 0.0, 1.0}, {2, 1.0, 0.0, 2.0}, {3, 1.0, 1.0, 3.0}, {4, 0.0, 1.0, 4.0}};
const std::vector<ElementRow> threeElements{{1, 1, 2, 3}, {2, 1, 3, 4}, {3, 2, 3, 4}};
// What the records hold when reading stops early: the vectors already have the declared size, and
// records not reached keep zeros.
const std::vector<NodeRow> defaultNodes(4, NodeRow{0, 0.0, 0.0, 0.0});
const std::vector<ElementRow> defaultElements(3, ElementRow{0, 0, 0, 0});

struct ReaderCase {
  const char* label;
  std::string text;
  std::string output;
  int32_t numElements, numNodes;
  // Expected gridIncomplete flag: set when a header, count, node or element read fails, although
  // loadGrid still returns normally.
  bool incomplete;
  std::vector<NodeRow> nodes;
  std::vector<ElementRow> elements;
};

// One table covers the accepted spellings of a good file and the recoverable failures. A failed
// node read does not end the load: the elements are still tried from the next line, which usually
// causes a second report.
TEST(LoadGrid, ReadsTheFreeFormLinesAndReportsFailures) {
  const std::string header = "test grid\n";
  const std::string nodeLines = "1 0.0 0.0 1.0\n2 1.0 0.0 2.0\n3 1.0 1.0 3.0\n4 0.0 1.0 4.0\n";
  const std::string elementLines = "1 3 1 2 3\n2 3 1 3 4\n3 3 2 3 4\n";
  // Failures keep what was read before them. With "3 4.0" the element count 3 stays and the node
  // count stays 0, then the first node line is tried as an element and fails at 0.0. With "2 abc
  // 0.0 2.0" node 1 survives, nodes 2 to 4 stay zero, and the element read fails on node 3's line.
  // An element naming node 5 of 4 leaves itself and the elements after it at zero.
  const std::vector<ReaderCase> cases{
      {"plain", header + "3 4\n" + nodeLines + elementLines, countMessage34, 3, 4, false,
       fourNodes, threeElements},
      {"counts on two lines", header + "3\n4\n" + nodeLines + elementLines, countMessage34, 3, 4,
       false, fourNodes, threeElements},
      {"further fields ignored",
       header + "3 4 extra words\n1 0.0 0.0 1.0 99\n2 1.0 0.0 2.0 x\n3 1.0 1.0 3.0\n"
                "4 0.0 1.0 4.0\n1 4 1 2 3 7\n2 3 1 3 4\n3 3 2 3 4\nboundary section\n",
       countMessage34, 3, 4, false, fourNodes, threeElements},
      {"D and E exponents",
       header + "3 4\n1 0.0 0.0 1.0\n2 1.0 0.0 1.5D+01\n3 1d0 1.0E0 -2.5e-1\n4 0.0 1.0 4.0\n" +
           elementLines,
       countMessage34, 3, 4, false,
       {{1, 0.0, 0.0, 1.0}, {2, 1.0, 0.0, 15.0}, {3, 1.0, 1.0, -0.25}, {4, 0.0, 1.0, 4.0}},
       threeElements},
      {"commas and tabs",
       header + "3,4\n1,\t0.0 , 0.0,1.0\n2\t1.0\t0.0\t2.0\n3 ,1.0, 1.0 ,3.0\n  4  0.0  1.0  4.0\n"
                "1,3,1,2,3\n2\t3\t1\t3\t4\n3 3 2 3 4\n",
       countMessage34, 3, 4, false, fourNodes, threeElements},
      {"a node line continued on the next",
       header + "3 4\n1 0.0\n0.0 1.0\n2 1.0 0.0 2.0\n3 1.0 1.0 3.0\n4 0.0 1.0\n4.0\n" +
           elementLines,
       countMessage34, 3, 4, false, fourNodes, threeElements},
      {"CRLF line ends",
       "test grid\r\n3 4\r\n1 0.0 0.0 1.0\r\n2 1.0 0.0 2.0\r\n3 1.0 1.0 3.0\r\n4 0.0 1.0 4.0\r\n"
       "1 3 1 2 3\r\n2 3 1 3 4\r\n3 3 2 3 4\r\n",
       countMessage34, 3, 4, false, fourNodes, threeElements},
      {"CRLF line ends, a node line continued on the next and a D exponent",
       "test grid\r\n3 4\r\n1 0.0\r\n0.0 1.0\r\n2 1.0 0.0 2D0\r\n3 1.0 1.0 3.0\r\n4 0.0 1.0 4.0\r\n"
       "1 3 1 2 3\r\n2 3 1 3 4\r\n3 3 2 3 4\r\n",
       countMessage34, 3, 4, false, fourNodes, threeElements},
      {"node numbers stored by position",
       header + "1 3\n10 0.0 0.0 1.0\n20 1.0 0.0 2.0\n30 1.0 1.0 3.0\n7 3 1 2 3\n",
       "SUBROUTINE loadGrid: BRENIX grid contains       3 nodes and       1 elements.\n", 1, 3,
       false, {{10, 0.0, 0.0, 1.0}, {20, 1.0, 0.0, 2.0}, {30, 1.0, 1.0, 3.0}},
       {{7, 10, 20, 30}}},
      {"file ending after the count line", header + "3 4\n",
       countMessage34 + report("Problem reading node #           1") + "End-of-file on read\n" +
           report("Problem reading element #           1") + "End-of-file on read\n",
       3, 4, true, defaultNodes, defaultElements},
      {"empty file", "",
       report("Problem reading grid file header") + "End-of-file on read\n" +
           report("Problem reading # of nodes and elements!") + "End-of-file on read\n",
       0, 0, true, {}, {}},
      {"count line with one count", header + "3\n",
       report("Problem reading # of nodes and elements!") + "End-of-file on read\n" +
           report("Problem reading element #           1") + "End-of-file on read\n",
       3, 0, true, {}, defaultElements},
      {"count not an integer: the elements start on the first node line",
       header + "3 4.0\n" + nodeLines + elementLines,
       report("Problem reading # of nodes and elements!") + "User file read error!\n" +
           report("Problem reading element #           1") + "User file read error!\n",
       3, 0, true, {}, defaultElements},
      {"bad node field: the elements start on the line after it",
       header + "3 4\n1 0.0 0.0 1.0\n2 abc 0.0 2.0\n3 1.0 1.0 3.0\n4 0.0 1.0 4.0\n" + elementLines,
       countMessage34 + report("Problem reading node #           2") +
           "User file read error!\n" + report("Problem reading element #           1") +
           "User file read error!\n",
       3, 4, true, {{1, 0.0, 0.0, 1.0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
       defaultElements},
      {"element naming node 5 of 4",
       header + "3 4\n" + nodeLines + "1 3 1 2 3\n2 3 1 3 5\n3 3 2 3 4\n",
       countMessage34 + report("Problem reading element #           2") +
           "User file read error!\n",
       3, 4, true, fourNodes, {{1, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"element naming node 0",
       header + "3 4\n" + nodeLines + "1 3 0 2 3\n2 3 1 3 4\n3 3 2 3 4\n",
       countMessage34 + report("Problem reading element #           1") +
           "User file read error!\n",
       3, 4, true, fourNodes, defaultElements},
      {"element naming a negative node",
       header + "3 4\n" + nodeLines + "1 3 1 2 3\n2 3 1 3 4\n3 3 2 -3 4\n",
       countMessage34 + report("Problem reading element #           3") +
           "User file read error!\n",
       3, 4, true, fourNodes, {{1, 1, 2, 3}, {2, 1, 3, 4}, {0, 0, 0, 0}}},
      {"negative counts are unreadable and keep their earlier values", header + "-3 -4\n",
       report("Problem reading # of nodes and elements!") + "User file read error!\n", 0, 0, true,
       {}, {}},
  };

  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDirectory dir;
    UnitPool pool;
    // A new mesh for each case, so counts that cannot be read show their starting value 0 and no
    // records carry over from the case before.
    MeshState mesh;
    const std::string output = loadText(dir, pool, c.text, mesh);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(mesh.numElements, c.numElements);
    EXPECT_EQ(mesh.numNodes, c.numNodes);
    EXPECT_EQ(mesh.gridIncomplete, c.incomplete);
    // The sizes are asserted, not just expected, because the loop below indexes all three vectors
    // by the expected rows.
    ASSERT_EQ(mesh.nodes.size(), c.nodes.size());
    ASSERT_EQ(mesh.nodeDepths.size(), c.nodes.size());
    ASSERT_EQ(mesh.nodeHeights.size(), c.nodes.size());
    for (std::size_t k = 0; k < c.nodes.size(); ++k) {
      SCOPED_TRACE("node position " + std::to_string(k + 1));
      const MeshNode& node = mesh.nodes[k];
      EXPECT_EQ(node.id, c.nodes[k].id);
      // Compared exactly, without a tolerance: the table's values have exact binary forms, so
      // 1.5D+01 must give 15.0 and -2.5e-1 must give -0.25.
      EXPECT_EQ(node.x, c.nodes[k].x);
      EXPECT_EQ(node.y, c.nodes[k].y);
      // The fourth field of a node line goes to the depths; the heights must start at zero
      // whatever the file says.
      EXPECT_EQ(mesh.nodeHeights[k], 0.0);
      EXPECT_EQ(mesh.nodeDepths[k], c.nodes[k].depth);
    }
    ASSERT_EQ(mesh.triangles.size(), c.elements.size());
    for (std::size_t k = 0; k < c.elements.size(); ++k) {
      SCOPED_TRACE("element position " + std::to_string(k + 1));
      const Triangle& t = mesh.triangles[k];
      EXPECT_EQ(t.id, c.elements[k].id);
      // getVertex counts vertices from 1. For an element that was never read, it must still
      // answer, with node number 0.
      EXPECT_EQ(getVertex(mesh, t, 1).id, c.elements[k].v1);
      EXPECT_EQ(getVertex(mesh, t, 2).id, c.elements[k].v2);
      EXPECT_EQ(getVertex(mesh, t, 3).id, c.elements[k].v3);
    }
  }
}

// The element line "1 3 3 1 2" is element 1, a vertex count, then positions 3, 1 and 2. Its first
// vertex is therefore the third node line, number 30, and the order given in the file is kept.
TEST(LoadGrid, TrianglesCopyTheNodesAtTheNamedPositions) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  loadText(dir, pool,
           "h\n1 3\n10 1000000 2000000 5\n20 1000001 2000000 6\n30 1000000 2000001 7\n"
           "1 3 3 1 2\n",
           mesh);
  const Triangle& t = mesh.triangles[0];
  const Point third = getVertex(mesh, t, 1);
  EXPECT_EQ(third.id, 30);
  EXPECT_EQ(third.x, 1000000.0);
  EXPECT_EQ(third.y, 2000001.0);
  // The point's z is the node's height, still 0, and not the depth 7 from the file.
  EXPECT_EQ(third.z, 0.0);
  // A right triangle with legs of length 1. The large coordinates show that the area stays exact
  // when the offsets are tiny beside the values.
  EXPECT_EQ(getArea(t), 0.5);
  const TriangleShape shape = triangleShape(mesh, t);
  EXPECT_EQ(getWest(shape), 1000000.0);
  EXPECT_EQ(getEast(shape), 1000001.0);
  EXPECT_EQ(getSouth(shape), 2000000.0);
  EXPECT_EQ(getNorth(shape), 2000001.0);
}

TEST(LoadGrid, KeepsTheFirst256CharactersOfTheHeader) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  // 260 characters, four too many: the kept part is the 250 letters a followed by "bcdefg".
  const std::string longHeader = std::string(250, 'a') + "bcdefghijk";
  loadText(dir, pool, longHeader + "\n0 0\n", mesh);
  EXPECT_EQ(mesh.gridHeader, longHeader.substr(0, 256));

  // The first pool still holds out.grd and bathy_topo.out open, so the second load gets its own.
  // The mesh is reused on purpose: the short title must replace the long one completely.
  UnitPool second;
  loadText(dir, second, "short title  \r\n0 0\r\n", mesh);
  EXPECT_EQ(mesh.gridHeader.size(), 256u);
  // 11 characters and 245 blanks make 256. The carriage return is dropped, and the title's own
  // trailing blanks merge with the padding.
  EXPECT_EQ(mesh.gridHeader, "short title" + std::string(245, ' '));
}

TEST(LoadGrid, OpensTheOutputGridWithoutTouchingItAndBathyTopoOnUnit25) {
  ScratchDirectory dir;
  const std::string outputGrid = dir.write("existing.grd", "keep me\n");
  UnitPool pool;
  MeshState mesh;
  // Three blanks follow the name; the path checked below has none, so loadGrid must trim the name
  // before opening it.
  loadText(dir, pool, "h\n0 0\n", mesh, outputGrid + "   ");
  // The grid was read on unit 10, so the output grid took 11.
  ASSERT_NE(textOutput(pool, 11), nullptr);
  EXPECT_EQ(textOutput(pool, 11)->path(), outputGrid);
  ASSERT_NE(textOutput(pool, bathyTopoUnit), nullptr);
  // A fixed relative name, so the file is created in whatever directory the process works in.
  EXPECT_EQ(textOutput(pool, bathyTopoUnit)->path(), "bathy_topo.out");
  EXPECT_FALSE(isUnitOpen(pool, 10));
  // Closing first lets anything written to the unit reach the file, so the check below would
  // notice it.
  closeUnit(pool, 11);
  EXPECT_EQ(readWholeFile(outputGrid), "keep me\n");

  // A missing output grid is created, empty.
  UnitPool fresh;
  loadText(dir, fresh, "h\n0 0\n", mesh, "new.grd");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "new.grd"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "new.grd"), 0u);
}

TEST(LoadGrid, StopsWhenTheOutputGridCannotBeOpened) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  // The parent directory does not exist, so the output grid cannot be created. Unlike a bad line
  // in the grid, this ends the load with a stop.
  const ProcessStop stop =
      stopOf([&] { loadText(dir, pool, "h\n0 0\n", mesh, "no_such_dir/out.grd"); });
  EXPECT_EQ(stop.status, exitInputOutput);
  EXPECT_EQ(stop.errorText,
            "terrain_heights: cannot open output grid 'no_such_dir/out.grd': No such file or "
            "directory");
}

TEST(LoadGrid, StopsOnCountsTheFileCannotHold) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  std::string printed;
  // Repeats the steps of loadText because that function would lose the captured text when the stop
  // passes through it, and the message is checked here too.
  const ProcessStop stop = stopOf([&] {
    // Both counts fit in 32 bits, so the count line itself reads without error. The stop has to
    // come from comparing the counts with the file's size, before memory for two billion nodes is
    // requested.
    const std::string path = dir.write("huge.grd", "h\n2000000 2147483647\n1 0 0 0\n");
    const int32_t unit = checkOutUnit(pool);
    ASSERT_TRUE(openForReading(pool, unit, path));
    CoutCapture capture;
    try {
      loadGrid(pool, unit, "out.grd", mesh);
    } catch (...) {
      // The text is fetched while the capture still exists, then the stop is passed on for stopOf
      // to catch.
      printed = capture.text();
      throw;
    }
  });
  EXPECT_EQ(stop.status, exitInputOutput);
  EXPECT_EQ(stop.errorText, "terrain_heights: grid file '" + (dir.path() / "huge.grd").string() +
                                "' declares 2147483647 nodes and 2000000 elements, more than its "
                                "size can hold");
  // The count message comes before the stop. 2147483647 has ten digits and the field seven
  // columns, so it prints as asterisks, while 2000000 just fits.
  EXPECT_EQ(printed,
            "SUBROUTINE loadGrid: BRENIX grid contains ******* nodes and 2000000 elements.\n");
}

TEST(LoadGrid, LoadsTheRealMesh) {
  ScratchDirectory dir;
  MeshState mesh;
  EXPECT_EQ(loadRealMesh(mesh),
            "SUBROUTINE loadGrid: BRENIX grid contains    7090 nodes and   13912 elements.\n");
  EXPECT_FALSE(mesh.gridIncomplete);
  EXPECT_EQ(mesh.gridHeader, "EGOM-RT_v01d_chk.grd" + std::string(236, ' '));
  ASSERT_EQ(mesh.nodes.size(), 7090u);
  ASSERT_EQ(mesh.triangles.size(), 13912u);
  EXPECT_EQ(mesh.nodes[0].x, -82.505145);
  EXPECT_EQ(mesh.nodes[0].y, 27.233691);
  EXPECT_EQ(mesh.nodeDepths[0], -0.66087486);
  // Establishes that node numbers equal positions in this mesh; the vertex check below relies on
  // it when it looks up a node by a vertex's number.
  for (int32_t k = 1; k <= mesh.numNodes; ++k) ASSERT_EQ(nodeAt(mesh, k).id, k);
  double totalArea = 0.0;
  for (int32_t k = 1; k <= mesh.numElements; ++k) {
    const Triangle& t = triangleAt(mesh, k);
    ASSERT_EQ(t.id, k);
    for (int v = 1; v <= 3; ++v) {
      const Point vertex = getVertex(mesh, t, v);
      // The range is asserted before the number is used as a position in nodeAt.
      ASSERT_GE(vertex.id, 1);
      ASSERT_LE(vertex.id, mesh.numNodes);
      ASSERT_EQ(vertex.x, nodeAt(mesh, vertex.id).x);
    }
    ASSERT_GT(getArea(t), 0.0);
    totalArea += getArea(t);
  }
  // The mesh covers part of its 0.095 by 0.073 degree bounding box.
  EXPECT_GT(totalArea, 0.001);
  // Triangles that do not overlap cannot add up to more than the box around them, about 0.0069
  // square degrees, so a larger sum points to wrong vertices.
  EXPECT_LT(totalArea, 0.095 * 0.073);
}

// ---- dumpGrid -----------------------------------------------------------------

std::string dumpToText(ScratchDirectory& dir, UnitPool& pool, const MeshState& mesh) {
  const int32_t unit = checkOutUnit(pool);
  const std::string path = (dir.path() / "dumped.grd").string();
  EXPECT_TRUE(openForWriting(pool, unit, path));
  dumpGrid(pool, unit, mesh);
  // The unit must be closed before the file is read back, or text still buffered could be absent.
  closeAndReturnUnit(pool, unit);
  return readWholeFile(path);
}

TEST(DumpGrid, WritesTheMeshBackAndReadsAgainAsTheSameMesh) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  // Chosen to show what the writer changes: blanks around the header, depths that differ from the
  // zero heights, and an x with more than ten decimals.
  loadText(dir, pool,
           "  Test grid, 2 elements   \n2 4\n1 0.5 -2.25 7.5\n2 123.0123456789 4 8\n"
           "3 1.00000000004 1.0 9\n4 0 1 10\n1 3 1 2 3\n2 3 1 3 4\n",
           mesh);
  mesh.nodeHeights[1] = 12.5;  // the height, not the depth, is written

  const std::string text = dumpToText(dir, pool, mesh);
  // The header keeps its leading blanks and loses the trailing ones. Coordinates and heights get
  // ten decimals, so 1.00000000004 is written as 1.0000000000.
  EXPECT_EQ(text,
            "  Test grid, 2 elements\n"
            "     2       4\n"
            "         1       0.5000000000      -2.2500000000    0.0000000000\n"
            "         2     123.0123456789       4.0000000000   12.5000000000\n"
            "         3       1.0000000000       1.0000000000    0.0000000000\n"
            "         4       0.0000000000       1.0000000000    0.0000000000\n"
            "     1    3      1      2      3\n"
            "     2    3      1      3      4\n");

  MeshState again;
  UnitPool second;
  EXPECT_EQ(loadText(dir, second, text, again),
            "SUBROUTINE loadGrid: BRENIX grid contains       4 nodes and       2 elements.\n");
  EXPECT_EQ(trimmedName(again.gridHeader), "  Test grid, 2 elements");
  ASSERT_EQ(again.nodes.size(), 4u);
  for (int32_t k = 1; k <= 4; ++k) {
    EXPECT_EQ(nodeAt(again, k).id, k);
    // Half a unit of the tenth decimal, the most that rounding can move a coordinate. Node 3 uses
    // nearly all of it, being off by 4e-11.
    EXPECT_NEAR(nodeAt(again, k).x, nodeAt(mesh, k).x, 5e-11);
    EXPECT_EQ(nodeAt(again, k).y, nodeAt(mesh, k).y);
    // A round trip does not restore the depths: the writer puts heights in the fourth column, and
    // the reader takes that column as depth. Node 2 comes back with depth 12.5, not 8.
    EXPECT_EQ(again.nodeDepths[k - 1], mesh.nodeHeights[k - 1]);
  }
  for (int32_t k = 1; k <= 2; ++k) {
    for (int v = 1; v <= 3; ++v) {
      EXPECT_EQ(getVertex(again, triangleAt(again, k), v).id, getVertex(mesh, triangleAt(mesh, k), v).id);
    }
  }
}

TEST(DumpGrid, FillsFieldsTooNarrowWithAsterisks) {
  ScratchDirectory dir;
  UnitPool pool;
  MeshState mesh;
  mesh.gridHeader = std::string(256, ' ');
  // The counts deliberately disagree with the vectors: dumpGrid prints these two numbers on the
  // count line, but writes the four nodes and one triangle actually held. Seven digits overflow
  // the six columns for elements, while eight digits just fill those for nodes.
  mesh.numElements = 1234567;
  mesh.numNodes = 12345678;
  mesh.nodes = {MeshNode(1, 0.0, 0.0), MeshNode(2, 0.0, 0.0), MeshNode(3, 0.0, 0.0), MeshNode(4, 0.0, 0.0)};
  // A height has 15 columns, ten of them decimals, which leaves four before the point. 10000.0 and
  // -1000.0 need five and become asterisks; 9999.5 and -999.5 fit.
  mesh.nodeHeights = {10000.0, -1000.0, 9999.5, -999.5};
  // The element number overflows its six columns, but the seven-digit vertex numbers exactly fill
  // theirs and run together without blanks. The mesh has no nodes with these numbers, so the
  // writer must take them from the triangle as they are.
  mesh.triangles = {newTriangle(1234567, newPoint(1234567, 0.0, 0.0, 0.0),
                                newPoint(7654321, 1.0, 0.0, 0.0), newPoint(1000000, 0.0, 1.0, 0.0))};
  EXPECT_EQ(dumpToText(dir, pool, mesh),
            "\n"
            "******12345678\n"
            "         1       0.0000000000       0.0000000000 ***************\n"
            "         2       0.0000000000       0.0000000000 ***************\n"
            "         3       0.0000000000       0.0000000000 9999.5000000000\n"
            "         4       0.0000000000       0.0000000000 -999.5000000000\n"
            "******    3123456776543211000000\n");
}

}  // namespace
}  // namespace th
