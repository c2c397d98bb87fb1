// Where each node's written value came from: the run's triangles, the
// bilinear fill, or the grid's own depth; how many samples stand behind it;
// and, for a raster made from several sources, each source's share of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh_entities.h"
#include "raster/dem_mosaic.h"
#include "raster/dem_source.h"
#include "tools/common/tool_files.h"
#include "tools/update_grid/node_fill.h"

namespace th::tools {

enum class NodeMethod {
  triangles,     // the run's height: the area-weighted means of its sampled triangles
  interpolated,  // the bilinear value of the four samples around it
  kept,          // no height from the run; its depth kept as asked (--fill keep)
  none,          // no height from the run, and no four samples with heights around it
};
const char* nodeMethodName(NodeMethod method);

// Which source each lattice sample came from: 1..sourceCount(), 0 where the
// raster does not say (no data, or tiles written before sources were kept).
class SampleOrigins {
 public:
  virtual ~SampleOrigins() = default;
  virtual int32_t sourceCount() const = 0;
  // The origins of columns colStart..colEnd of row r, valid until the next call.
  virtual const int64_t* row(int64_t r, int64_t colStart, int64_t colEnd) = 0;
};

// A mosaic's origins as terrain_prepare_dem --mosaic records them in its tiles.
class MosaicSampleOrigins final : public SampleOrigins {
 public:
  MosaicSampleOrigins(const DemMosaic& mosaic, int32_t sourceCount) : reader_(mosaic), count_(sourceCount) {}
  int32_t sourceCount() const override { return count_; }
  const int64_t* row(int64_t r, int64_t colStart, int64_t colEnd) override {
    buffer_.resize(static_cast<std::size_t>(colEnd - colStart + 1));
    reader_.read(r, colStart, colEnd, buffer_.data());
    return buffer_.data();
  }

 private:
  DemSourceNumberReader reader_;
  int32_t count_;
  std::vector<int64_t> buffer_;
};

struct NodeProvenance {
  NodeMethod method = NodeMethod::none;
  int64_t samples = 0;  // behind the value written
};

// Per node line, in grid order. mesh is the run's mesh sampled and with its
// neighbour lists (sampleMesh, nodeCoverage), covered its coverage, fills
// the bilinear fill (empty: --fill keep).
std::vector<NodeProvenance> nodeProvenance(const MeshState& mesh, const std::vector<bool>& covered,
                                           const std::vector<NodeFill>& fills);

// Per node line, the samples behind its value from each source:
// shares[k * sourceCount + s - 1] for source s. Counts the samples inside
// each element by the run's own inside rule, as the run counts them.
std::vector<int64_t> samplesBySource(DemSource& source, SampleOrigins& origins, const MeshState& mesh,
                                     const std::vector<NodeProvenance>& nodes, const std::vector<NodeFill>& fills);

// The CSV file: "node,method,samples", a column per source when sourceNames
// holds more than one (its share of the node's samples), then a line per node.
void writeProvenance(const std::string& path, const GridFile& grid, const std::vector<NodeProvenance>& nodes,
                     const std::vector<std::string>& sourceNames, const std::vector<int64_t>& bySource);

}  // namespace th::tools
