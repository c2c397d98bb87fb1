// Catching a process stop in a unit test, where a stop is thrown rather than
// ending the process.
#pragma once

#include <optional>

#include "common/process_stop.h"

namespace th {

// The stop a call makes, if any.
template <typename Call>
std::optional<ProcessStop> stopOf(Call call) {
  try {
    call();
  } catch (const ProcessStop& stop) {
    return stop;
  }
  return std::nullopt;
}

}  // namespace th
