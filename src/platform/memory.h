#pragma once
// Advice to the system about how a large block of memory is used.
#include <cstddef>
#include <vector>

namespace qm::platform {

// Asks for the whole 2 MiB pages inside [data, data + bytes) to be backed by large pages
// where the system offers them on request. Worth it for a list of many megabytes written
// once row by row and read later out of order: one fault maps what small pages take 512
// faults for, and the reads miss the address translation cache far less. Below a few
// large pages, or where the advice fails, nothing changes.
void prefer_large_pages(const void* data, std::size_t bytes);

// The same for a list's reserved room.
template <class T>
void prefer_large_pages(const std::vector<T>& list) {
  prefer_large_pages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace qm::platform
