#pragma once
// Large per-point arrays are read in scattered order by the tree's build and
// searches; backing them with 2 MiB pages where the system offers them on
// request cuts the address-translation misses of those reads.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace cloud {

// Reserves room for `n` items and asks for large pages over the whole 2 MiB
// pages inside it, before anything is written there. Only a hint: where it
// is refused or unsupported, nothing changes.
template <class T>
void reserve_large_pages(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + n * sizeof(T)) / page * page;
    if (v.empty() && last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace cloud
