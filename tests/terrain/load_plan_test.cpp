// How the ranks of a machine read the grid, decided from the facts they
// agreed on: no MPI is needed to check the decision itself.
#include <gtest/gtest.h>

#include "terrain/machine_mesh.h"

namespace th {
namespace {

TEST(LoadPlanTest, EachSetOfFactsHasOnePlan) {
  struct Row {
    const char* label;
    LoadFacts facts;
    LoadPlan plan;
  };
  const Row rows[] = {
      {"alone on its machine, whatever the file", {true, false, false, false}, LoadPlan::alone},
      {"alone, a regular file that would fit", {true, true, true, true}, LoadPlan::alone},
      {"a regular file, backed, fitting", {false, true, true, true}, LoadPlan::inShares},
      {"a regular file, backed, too large for shared memory", {false, true, true, false}, LoadPlan::everyRankReads},
      {"a regular file whose counts its size does not back", {false, true, false, false}, LoadPlan::firstRankReads},
      {"a FIFO", {false, false, false, false}, LoadPlan::firstRankReads},
  };
  for (const Row& row : rows) EXPECT_EQ(chooseLoadPlan(row.facts), row.plan) << row.label;
}

}  // namespace
}  // namespace th
