#pragma once
// The number of bits that a value needs.

#include <cstdint>

namespace cloud {

// 0 for 0, else one more than the position of the highest set bit.
inline int bit_width(std::uint64_t v) {
    int bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

}  // namespace cloud
