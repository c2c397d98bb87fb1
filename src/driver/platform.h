// The few things the run needs from the operating system and the processor.
#pragma once

namespace th {

// Flush subnormal results to zero and treat subnormal operands as zero, with
// no floating-point traps, for the whole process.
void setFloatingPointMode();

// Large blocks of memory (1 MiB and more) come straight from the system and
// go back to it when freed. The C library would otherwise, after the first
// such block is freed, keep later ones of that size in its heap, where the
// memory stays with the process when they are freed: the temporary arrays of
// one phase would then still count while the next phase's arrays are made.
void returnLargeBlocksWhenFreed();

// User plus system CPU time of the whole process, in seconds.
double processCpuSeconds();

// Makes standard output leave the process one whole line per write, so that
// the MPI launcher, which merges the output of all ranks, never runs a line
// of one rank into text of another. Whatever the C library's buffering of
// stdout (which MPI libraries change), std::cout then writes lines.
void writeStandardOutputByLines();

}  // namespace th
