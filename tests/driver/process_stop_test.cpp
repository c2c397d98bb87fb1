// Stops end the process with their status and their line on standard error,
// the way the program ends on them.
#include <gtest/gtest.h>

#include "driver/run_driver.h"
#include "units/integer_stack.h"
#include "units/unit_pool.h"

namespace th {
namespace {

template <typename Operation>
void runToStop(Operation operation) {
  try {
    operation();
  } catch (const ProcessStop& stop) {
    UnitPool units;
    RunContext run;  // one rank, MPI never started
    run.units = &units;
    std::exit(stopRun(stop, run));
  }
  std::exit(99);  // no stop at all
}

TEST(ProcessStopDeathTest, ExitStatusesAndErrorLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runToStop([] {
                IntegerStack stack;
                createStack(stack, 2);
                pushRange(stack, 1, 3);
              }),
              testing::ExitedWithCode(2), "^2\n$");
  EXPECT_EXIT(runToStop([] {
                UnitPool pool;
                for (int i = 0; i <= 90; ++i) checkOutUnit(pool);  // the pool holds 90 units
              }),
              testing::ExitedWithCode(1), "^1\n$");
  EXPECT_EXIT(runToStop([] { killJob("the mesh cannot be used"); }), testing::ExitedWithCode(3),
              "^Program terminated by SUBROUTINE killJob\n$");
}

}  // namespace
}  // namespace th
