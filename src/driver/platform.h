// The few things the run needs from the operating system and the processor.
#pragma once

namespace th {

// Flush subnormal results to zero and treat subnormal operands as zero, with
// no floating-point traps, for the whole process.
void setFloatingPointMode();

// User plus system CPU time of the whole process, in seconds.
double processCpuSeconds();

}  // namespace th
