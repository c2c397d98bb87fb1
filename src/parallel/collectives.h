// The few ways ranks meet, typed for what the phases move: values compared
// or combined, blocks gathered, text and bytes handed on. Every function here
// is collective over the communicator it is given (every rank of it must
// call it, in the same order), except sendText and receiveText, which pair
// one sender with one receiver.
#pragma once

#include <algorithm>

#include <mpi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace th {

template <class T>
MPI_Datatype mpiTypeOf();
template <>
inline MPI_Datatype mpiTypeOf<int32_t>() { return MPI_INT32_T; }
template <>
inline MPI_Datatype mpiTypeOf<int64_t>() { return MPI_INT64_T; }
template <>
inline MPI_Datatype mpiTypeOf<uint64_t>() { return MPI_UINT64_T; }
template <>
inline MPI_Datatype mpiTypeOf<double>() { return MPI_DOUBLE; }

void barrier(MPI_Comm comm);

// values[i] := the smallest (the sum) of values[i] over the ranks.
template <class T>
void minOverRanks(MPI_Comm comm, T* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, mpiTypeOf<T>(), MPI_MIN, comm);
}
template <class T>
void sumOverRanks(MPI_Comm comm, T* values, int count) {
  MPI_Allreduce(MPI_IN_PLACE, values, count, mpiTypeOf<T>(), MPI_SUM, comm);
}
// values[i] := the sum of values[i] over the ranks before this one (0 on the
// first rank).
template <class T>
void sumOverEarlierRanks(MPI_Comm comm, T* values, int count) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  MPI_Exscan(MPI_IN_PLACE, values, count, mpiTypeOf<T>(), MPI_SUM, comm);
  if (rank == 0) std::fill(values, values + count, T{});
}

// Whether every rank holds the same value, for each of values: the smallest
// of each value and of its complement, in one reduction.
std::vector<bool> ranksAgree(MPI_Comm comm, const std::vector<uint64_t>& values);

// Whether a condition holds on every rank.
bool onEveryRank(MPI_Comm comm, bool holds);

// The value of the communicator's first rank on every rank.
template <class T>
void broadcast(MPI_Comm comm, T* values, int count) {
  MPI_Bcast(values, count, mpiTypeOf<T>(), 0, comm);
}
// Any number of bytes from the first rank, in pieces the int counts of MPI take.
void broadcastBytes(MPI_Comm comm, void* bytes, uint64_t size);
// The first rank's text, of any length, on every rank.
void broadcastText(MPI_Comm comm, std::string& text);

// One value from every rank, in rank order.
template <class T>
std::vector<T> gatherFromEveryRank(MPI_Comm comm, T value) {
  int ranks = 1;
  MPI_Comm_size(comm, &ranks);
  std::vector<T> values(static_cast<std::size_t>(ranks));
  MPI_Allgather(&value, 1, mpiTypeOf<T>(), values.data(), 1, mpiTypeOf<T>(), comm);
  return values;
}

// Every rank's block of data (counts[q] entries from displacements[q] for
// rank q), written in place by its owner, copied to every rank.
template <class T>
void shareBlocks(MPI_Comm comm, T* data, const int32_t* counts, const int32_t* displacements) {
  static_assert(sizeof(int32_t) == sizeof(int), "counts and displacements are handed to MPI as int arrays");
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, data, counts, displacements, mpiTypeOf<T>(), comm);
}

// The blocks of data to the first rank, which holds its own in place: rank q
// sends sent[q] entries from its block (on rank q, `block`), which land at
// displacements[q] of the first rank's data.
void gatherBlocksToFirst(MPI_Comm comm, int32_t rank, double* data, const int32_t* sent,
                         const int32_t* displacements, const double* block, int32_t count);

// Text of any length from one rank to another, in pieces of a few MiB; the
// receiver gets the pieces in order through put, holding one at a time.
void sendText(MPI_Comm comm, int32_t destination, int tag, std::string_view text);
void receiveText(MPI_Comm comm, int32_t source, int tag, const std::function<void(std::string_view)>& put);

}  // namespace th
