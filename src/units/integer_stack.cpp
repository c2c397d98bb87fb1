/*
 * Keeps a bounded stack of integers in a vector sized by createStack, with top counting the
 * entries held, so entry n sits at items[n - 1]. createStack must come before the first push,
 * since a default stack has capacity 0 and counts as full. Pushing when full or reading when empty
 * ends the process through the two helpers, so callers get no status back.
 */
#include "units/integer_stack.h"

#include <algorithm>
#include <string>

#include "common/process_stop.h"
#include "common/text_format.h"

namespace th {

namespace {

[[noreturn]] void overflowError() { stopProcess(exitStackOverflow, "2", " ERROR: stack overflow\n"); }

[[noreturn]] void underflowError() { stopProcess(exitStackUnderflow, "1", " ERROR: stack underflow\n"); }

}  // namespace

void createStack(IntegerStack& stack, int32_t capacity) {
  // Storage never stored into reads as 0.
  stack.items.assign(std::max(capacity, 0), 0);
  stack.capacity = capacity;
  stack.top = 0;
}

void destroyStack(IntegerStack& stack) {
  stack.items.clear();
  stack.items.shrink_to_fit();
}

void pushRange(IntegerStack& stack, int32_t from, int32_t to) {
  const int32_t step = to < from ? -1 : 1;
  // From 99 to 10, step is -1 and count is (10 - 99 - 1) / -1 = 90; 99 goes in first, so 10 is
  // popped first.
  const int32_t count = (to - from + step) / step;
  for (int32_t i = 0; i < count; ++i) {
    push(stack, from);
    from += step;
  }
}

bool isFull(const IntegerStack& stack) { return stack.top == stack.capacity; }

bool isEmpty(const IntegerStack& stack) { return stack.top == 0; }

void push(IntegerStack& stack, int32_t value) {
  // A capacity below 0 never compares equal to top, so guard the storage too.
  if (isFull(stack) || stack.top >= static_cast<int32_t>(stack.items.size())) overflowError();
  stack.top += 1;
  stack.items[stack.top - 1] = value;
}

int32_t pop(IntegerStack& stack) {
  if (isEmpty(stack)) underflowError();
  const int32_t value = stack.items[stack.top - 1];
  // The value stays in items, where printStack still shows it until a push overwrites it.
  stack.top -= 1;
  return value;
}

int32_t stackCapacity(const IntegerStack& stack) { return stack.capacity; }

int32_t peek(const IntegerStack& stack) {
  if (isEmpty(stack)) underflowError();
  return stack.items[stack.top - 1];
}

int32_t peekBottom(const IntegerStack& stack) {
  if (isEmpty(stack)) underflowError();
  return stack.items[0];
}

int32_t elementAt(const IntegerStack& stack, int32_t index) {
  if (index < 1) underflowError();
  // An index above top stops the process even when it is within capacity.
  if (index > stack.top) overflowError();
  return stack.items[index - 1];
}

void printStack(const IntegerStack& stack, std::ostream& out) {
  out << "[\n";
  const int32_t count = std::max(stack.capacity, 0);
  std::string line;
  for (int32_t i = 0; i < count; ++i) {
    line += formatInteger(stack.items[i], 5);
    line += ", ";
    if ((i + 1) % 10 == 0 && i + 1 < count) {
      // A full line has nine separators; the separator after the tenth entry
      // is not written.
      line.resize(line.size() - 2);
      out << line << '\n';
      line.clear();
    }
  }
  // With 20 entries the loop leaves the second line unwritten, its last separator still on it;
  // with 25 the last line keeps its separator.
  if (count > 0 && count % 10 == 0) line.resize(line.size() - 2);
  out << line << '\n';
  out << "]\n";
}

}  // namespace th
