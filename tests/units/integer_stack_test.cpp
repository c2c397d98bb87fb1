/*
 * Checks the integer stack through its free functions: the order in which a pushed range comes
 * back, the stops on overflow and underflow, and the printed form. Each test calls createStack
 * before it uses a stack, and the first one calls it again on the same object for a larger
 * capacity. Misuse arrives as a thrown ProcessStop, which expectStop turns into a value whose
 * status and texts can be compared.
 */
#include "units/integer_stack.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/process_stop.h"

namespace th {
namespace {

// Runs an operation that must stop the process; returns the stop and what it
// wrote on standard output.
template <typename Operation>
ProcessStop expectStop(Operation operation, std::string& stdoutText) {
  // GetCapturedStdout also ends the capture, so both the stopping and the non-stopping path must
  // call it before the next CaptureStdout.
  testing::internal::CaptureStdout();
  try {
    operation();
  } catch (const ProcessStop& stop) {
    // The stack writes nothing itself: its line travels with the stop.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    stdoutText = stop.reportText;
    return stop;
  }
  stdoutText = testing::internal::GetCapturedStdout();
  ADD_FAILURE() << "no stop";
  // Status -1 matches no expected status, so the caller's comparisons fail as well.
  return ProcessStop{-1, ""};
}

TEST(IntegerStack, PushRangeCountsDownAndPopsInOrder) {
  IntegerStack stack;
  createStack(stack);
  EXPECT_EQ(stackCapacity(stack), 32);
  pushRange(stack, 5, 5);
  EXPECT_EQ(stack.top, 1);
  EXPECT_EQ(pop(stack), 5);

  createStack(stack, 90);
  // Both ends are included: 99 down to 10 is 90 values, exactly the capacity, with 10 on top.
  pushRange(stack, 99, 10);
  EXPECT_EQ(stack.top, 90);
  EXPECT_TRUE(isFull(stack));
  EXPECT_EQ(peekBottom(stack), 99);
  EXPECT_EQ(peek(stack), 10);
  EXPECT_EQ(pop(stack), 10);
  EXPECT_EQ(pop(stack), 11);
  EXPECT_EQ(elementAt(stack, 1), 99);
  // Positions count from 1 at the bottom. After two pops top is 88, and position 88 holds 99 - 87
  // = 12.
  EXPECT_EQ(elementAt(stack, stack.top), 12);
}

TEST(IntegerStack, OverflowAndUnderflowStopWithTheirStatuses) {
  struct Row {
    const char* label;
    int capacity;
    int pushed;  // pushRange(1, pushed) before the operation
    int operation;  // 0 push, 1 pop, 2 elementAt(0), 3 elementAt(top + 1)
    int status;
  };
  const Row rows[] = {
      {"push on a full stack", 32, 32, 0, 2},
      {"pop on a fresh stack", 32, 0, 1, 1},
      {"elementAt(0)", 32, 3, 2, 1},
      {"elementAt(top + 1) below capacity", 32, 3, 3, 2},
  };
  for (const Row& row : rows) {
    IntegerStack stack;
    createStack(stack, row.capacity);
    // A range from 1 to 0 would count down and push two values, so an empty stack needs the call
    // left out.
    if (row.pushed > 0) pushRange(stack, 1, row.pushed);
    std::string out;
    const ProcessStop stop = expectStop(
        [&] {
          switch (row.operation) {
            case 0: push(stack, 7); break;
            case 1: pop(stack); break;
            case 2: elementAt(stack, 0); break;
            // Position 4 lies within the capacity of 32, so this shows that top is the limit, not
            // the capacity.
            default: elementAt(stack, stack.top + 1); break;
          }
        },
        out);
    EXPECT_EQ(stop.status, row.status) << row.label;
    EXPECT_EQ(stop.errorText, std::to_string(row.status)) << row.label;
    EXPECT_EQ(out, row.status == 2 ? " ERROR: stack overflow\n" : " ERROR: stack underflow\n") << row.label;
  }
}

TEST(IntegerStack, PrintStackOfTwelve) {
  IntegerStack stack;
  createStack(stack, 12);
  pushRange(stack, 1, 12);
  std::ostringstream out;
  printStack(stack, out);
  EXPECT_EQ(out.str(),
            "[\n"
            "    1,     2,     3,     4,     5,     6,     7,     8,     9,    10\n"
            "   11,    12, \n"
            "]\n");
  // Ten fields of five columns and nine separators of two make 50 + 18 = 68.
  EXPECT_EQ(std::string("    1,     2,     3,     4,     5,     6,     7,     8,     9,    10").size(), 68u);

  IntegerStack empty;
  createStack(empty, 0);
  std::ostringstream emptyOut;
  printStack(empty, emptyOut);
  EXPECT_EQ(emptyOut.str(), "[\n\n]\n");

  IntegerStack wide;
  createStack(wide, 1);
  push(wide, 123456);
  std::ostringstream wideOut;
  printStack(wide, wideOut);
  // Six digits do not fit the five-column field, which is then filled with asterisks.
  EXPECT_EQ(wideOut.str(), "[\n*****, \n]\n");
}

}  // namespace
}  // namespace th
