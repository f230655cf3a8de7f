#pragma once
// Stable least-significant-digit sort of 64-bit keys on a range of their bits.

#include <cstdint>
#include <vector>

namespace bramid {

// Sorts [first, last) by the keys' bits [low, high), stably; bits outside
// the range do not take part. `spare` holds as many keys as the range and
// is overwritten. Digits whose value is the same in every key are skipped.
void radix_sort_bits(std::uint64_t* first, std::uint64_t* last, std::uint64_t* spare, int low,
                     int high);

// The same for a whole vector, with a spare buffer of its own.
void radix_sort_bits(std::vector<std::uint64_t>& keys, int low, int high);

}  // namespace bramid
