#include "parallel/collectives.h"

#include <algorithm>

namespace th {

namespace {

// MPI counts are ints: anything larger moves in pieces of 1 GiB.
constexpr uint64_t piece = uint64_t{1} << 30;
// Text goes in pieces of 4 MiB, which the receiver hands on one by one: it
// never holds a whole block's text (90 MB from each rank at 10 million
// elements) beside what it writes.
constexpr uint64_t textPiece = uint64_t{1} << 22;

template <class Move>
void inPieces(uint64_t size, Move move, uint64_t pieceSize = piece) {
  for (uint64_t at = 0; at < size; at += pieceSize) {
    move(at, static_cast<int>(std::min(pieceSize, size - at)));
  }
}

}  // namespace

void barrier(MPI_Comm comm) { MPI_Barrier(comm); }

std::vector<bool> ranksAgree(MPI_Comm comm, const std::vector<uint64_t>& values) {
  std::vector<uint64_t> both;
  for (uint64_t value : values) {
    both.push_back(value);
    both.push_back(~value);
  }
  minOverRanks(comm, both.data(), static_cast<int>(both.size()));
  std::vector<bool> agree;
  for (std::size_t i = 0; i < values.size(); ++i) agree.push_back(both[2 * i] == ~both[2 * i + 1]);
  return agree;
}

bool onEveryRank(MPI_Comm comm, bool holds) {
  int32_t value = holds ? 1 : 0;
  minOverRanks(comm, &value, 1);
  return value != 0;
}

void broadcastBytes(MPI_Comm comm, void* bytes, uint64_t size) {
  char* start = static_cast<char*>(bytes);
  inPieces(size, [&](uint64_t at, int count) { MPI_Bcast(start + at, count, MPI_BYTE, 0, comm); });
}

void broadcastText(MPI_Comm comm, std::string& text) {
  uint64_t length = text.size();
  broadcast(comm, &length, 1);
  text.resize(length);
  broadcastBytes(comm, text.data(), length);
}

void gatherBlocksToFirst(MPI_Comm comm, int32_t rank, double* data, const int32_t* sent,
                         const int32_t* displacements, const double* block, int32_t count) {
  if (rank == 0) {
    // The first rank's block already lies at its place.
    MPI_Gatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, data, sent, displacements, MPI_DOUBLE, 0, comm);
  } else {
    MPI_Gatherv(block, count, MPI_DOUBLE, nullptr, nullptr, nullptr, MPI_DOUBLE, 0, comm);
  }
}

void sendText(MPI_Comm comm, int32_t destination, int tag, std::string_view text) {
  uint64_t length = text.size();
  MPI_Send(&length, 1, MPI_UINT64_T, destination, tag, comm);
  inPieces(
      length, [&](uint64_t at, int count) { MPI_Send(text.data() + at, count, MPI_CHAR, destination, tag, comm); },
      textPiece);
}

void receiveText(MPI_Comm comm, int32_t source, int tag, const std::function<void(std::string_view)>& put) {
  uint64_t length = 0;
  MPI_Recv(&length, 1, MPI_UINT64_T, source, tag, comm, MPI_STATUS_IGNORE);
  std::string received(static_cast<std::size_t>(std::min(textPiece, length)), '\0');
  inPieces(
      length,
      [&](uint64_t, int count) {
        MPI_Recv(received.data(), count, MPI_CHAR, source, tag, comm, MPI_STATUS_IGNORE);
        put(std::string_view(received.data(), static_cast<std::size_t>(count)));
      },
      textPiece);
}

}  // namespace th
