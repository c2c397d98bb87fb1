// terrain_heights: gives every node of a triangular mesh a terrain height
// from a DEM raster. Run under an MPI launcher; every rank reads the four
// file names on its own standard input.
#include "driver/run_driver.h"

int main(int argc, char** argv) { return th::runTerrainHeights(argc, argv); }
