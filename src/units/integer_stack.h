// A bounded last-in-first-out stack of 4-byte integers. Overflow and underflow
// are fatal stops, never errors returned to the caller.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace th {

struct IntegerStack {
  int32_t capacity = 0;
  int32_t top = 0;              // number of entries held, index of the top entry
  std::vector<int32_t> items;   // items[0] is entry 1, the bottom
};

void createStack(IntegerStack& stack, int32_t capacity = 32);
void destroyStack(IntegerStack& stack);
void pushRange(IntegerStack& stack, int32_t from = 1, int32_t to = 32);
bool isFull(const IntegerStack& stack);
bool isEmpty(const IntegerStack& stack);
void push(IntegerStack& stack, int32_t value);
int32_t pop(IntegerStack& stack);
int32_t stackCapacity(const IntegerStack& stack);
int32_t peek(const IntegerStack& stack);
int32_t peekBottom(const IntegerStack& stack);
int32_t elementAt(const IntegerStack& stack, int32_t index);
// Writes all capacity entries, ten to a line, between "[" and "]" lines.
void printStack(const IntegerStack& stack, std::ostream& out);

}  // namespace th
