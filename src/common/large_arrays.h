// Storage for the run's big arrays (the mesh records): hundreds of megabytes
// written once, front to back. Backed by 2 MiB pages where the kernel allows
// it, such an array costs a few hundred page faults instead of a hundred
// thousand.
#pragma once

#include <cstddef>
#include <vector>

namespace th {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. Only a hint: nothing changes where it is not supported.
void adviseHugePages(const void* data, std::size_t bytes);

// values.reserve(count), with the new storage advised for huge pages before
// anything is written to it.
template <class T, class A>
void reserveLarge(std::vector<T, A>& values, std::size_t count) {
  values.reserve(count);
  adviseHugePages(values.data(), values.capacity() * sizeof(T));
}

// values.assign(count, value) into storage advised for huge pages.
template <class T, class A>
void assignLarge(std::vector<T, A>& values, std::size_t count, const T& value) {
  if (values.capacity() < count) std::vector<T, A>().swap(values);
  reserveLarge(values, count);
  values.assign(count, value);
}

}  // namespace th
