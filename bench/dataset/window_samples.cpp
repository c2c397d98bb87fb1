// window_samples GRID RASTER
//
// The work of the element phase in samples: loads the grid and the raster's
// header (a DEM header, or a tile index and its tiles' headers) with the
// program's own readers, and sums over the elements the samples of each
// element's window as the program computes it. For an index, also the
// window samples that fall in tiles, and which tiles any window meets, with
// their sample files' bytes: what a run may map. Prints key=value lines.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "raster/dem_mosaic.h"
#include "terrain/element_sampling.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_samples GRID DEM_HEADER|TILE_INDEX\n");
    return 2;
  }
  try {
    th::UnitPool pool;
    pool.verbose = false;
    th::MeshState mesh;
    if (!bench::loadBenchGrid(pool, argv[1], mesh)) return 1;

    const bool tiled = th::isDemMosaicIndex(argv[2]);
    th::DemMosaic mosaic;
    th::DemRaster dem;
    if (tiled) {
      mosaic = th::readDemMosaic(argv[2]);
      dem = mosaic.lattice();
    } else {
      // Only the header is needed: the sample file is opened, never read.
      const auto source = bench::openBenchDem(pool, argv[2], "/dev/null");
      if (source == nullptr) return 1;
      dem = source->raster();
    }

    int64_t windowSamples = 0, windowRows = 0, outside = 0, emptyWindows = 0, inTiles = 0;
    std::vector<char> touched(mosaic.tiles().size(), 0);
    std::vector<int32_t> found;
    for (const th::Triangle& record : mesh.triangles) {
      const th::TriangleShape t = th::triangleShape(mesh, record);
      // The program samples only an element whose whole extent lies inside
      // the raster; a thin one inside may still hold no sample.
      if (!(th::getSouth(t) >= dem.demSouth && th::getNorth(t) <= dem.demNorth && th::getWest(t) >= dem.demWest &&
            th::getEast(t) <= dem.demEast))
        ++outside;
      const th::RasterWindow w = th::rasterWindow(t, dem);
      if (w.empty()) {
        ++emptyWindows;
        continue;
      }
      const int64_t rows = w.rowEnd - w.rowStart + 1, cols = w.colEnd - w.colStart + 1;
      windowRows += rows;
      windowSamples += rows * cols;
      if (!tiled) continue;
      mosaic.tilesMeeting(w.rowStart, w.rowEnd, w.colStart, w.colEnd, found);
      for (const int32_t k : found) {
        const th::DemMosaicTile& tile = mosaic.tiles()[k];
        touched[k] = 1;
        const int64_t r =
            std::min<int64_t>(w.rowEnd, tile.lastRow()) - std::max<int64_t>(w.rowStart, tile.firstRow) + 1;
        const int64_t c =
            std::min<int64_t>(w.colEnd, tile.lastColumn()) - std::max<int64_t>(w.colStart, tile.firstColumn) + 1;
        inTiles += r * c;
      }
    }
    std::printf("elements=%d\noutside_raster=%lld\nempty_windows=%lld\nwindow_rows=%lld\nwindow_samples=%lld\n",
                mesh.numElements, static_cast<long long>(outside), static_cast<long long>(emptyWindows),
                static_cast<long long>(windowRows), static_cast<long long>(windowSamples));
    std::printf("lattice_columns=%d\nlattice_rows=%d\n", dem.demNumCols, dem.demNumRows);
    if (tiled) {
      int64_t touchedTiles = 0, touchedBytes = 0, allBytes = 0;
      for (std::size_t k = 0; k < touched.size(); ++k) {
        const th::DemRaster& r = mosaic.tiles()[k].raster;
        const int64_t bytes = th::demRecordLength(r.demNumCols) * r.demNumRows;
        allBytes += bytes;
        if (touched[k]) {
          ++touchedTiles;
          touchedBytes += bytes;
        }
      }
      std::printf(
          "window_samples_in_tiles=%lld\ntiles=%zu\ntile_bytes=%lld\ntouched_tiles=%lld\ntouched_tile_bytes=%lld\n",
          static_cast<long long>(inTiles), mosaic.tiles().size(), static_cast<long long>(allBytes),
          static_cast<long long>(touchedTiles), static_cast<long long>(touchedBytes));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_samples: %s\n", e.what());
    return 1;
  }
  return 0;
}
