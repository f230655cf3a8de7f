#pragma once
// Open-addressing tables: linear probing over a power-of-two number of
// slots, at most half of them used, and the hashes that place their keys.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cloud {

// The finaliser of MurmurHash3: every input bit moves every output bit.
inline std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Hash of the integer coordinates of a grid cell.
inline std::uint64_t hash_cell(std::int64_t x, std::int64_t y, std::int64_t z) {
    std::uint64_t h = mix64(static_cast<std::uint64_t>(x));
    h = mix64(h ^ static_cast<std::uint64_t>(y) * 0x9e3779b97f4a7c15ULL);
    return mix64(h ^ static_cast<std::uint64_t>(z) * 0xbf58476d1ce4e5b9ULL);
}

// Slots for `keys` keys at most half full: a power of two, at least 16.
inline std::size_t slots_for(std::size_t keys) {
    std::size_t size = 16;
    while (size < 2 * keys) size <<= 1;
    return size;
}

// Index of keys that the caller keeps in a list of its own: a slot holds
// the position of a key in that list. Lookups take the key's hash and a
// test same(position) of whether the key at a position is the one sought.
class PositionIndex {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Room for `keys` keys.
    explicit PositionIndex(std::size_t keys = 0)
        : slots_(slots_for(keys), kNone), mask_(slots_.size() - 1) {}

    // Hint that a lookup of this hash follows soon; returns the slot's
    // address, whose position a second hint can fetch once it has arrived.
    const std::uint32_t* prefetch(std::uint64_t hash) const {
        const std::uint32_t* slot = &slots_[hash & mask_];
        __builtin_prefetch(slot);
        return slot;
    }

    template <class Same>
    std::uint32_t find(std::uint64_t hash, Same same) const {
        for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
            const std::uint32_t at = slots_[s];
            if (at == kNone || same(at)) return at;
        }
    }

    // The position of the key when it is held, else `position`, entered
    // for it. The caller stays within the room it asked for.
    template <class Same>
    std::uint32_t insert(std::uint64_t hash, Same same, std::uint32_t position) {
        for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
            std::uint32_t& at = slots_[s];
            if (at == kNone) {
                at = position;
                return position;
            }
            if (same(at)) return at;
        }
    }

private:
    std::vector<std::uint32_t> slots_;
    std::size_t mask_;
};

// Map from 32-bit keys to 32-bit values, key and value in one slot so that
// a lookup reads one place. Keys are placed by Fibonacci hashing (the top
// bits of the key times 2^64 / golden ratio). kNoKey cannot be a key.
class IdMap {
public:
    static constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;

    // Room for `keys` keys before the first growth.
    explicit IdMap(std::size_t keys = 0) { rehash(slots_for(keys)); }

    // The value of `key`, or `missing` when it is not held.
    std::uint32_t find(std::uint32_t key, std::uint32_t missing) const {
        for (std::size_t s = slot(key);; s = (s + 1) & mask_) {
            if (slots_[s].key == key) return slots_[s].value;
            if (slots_[s].key == kNoKey) return missing;
        }
    }

    // The value of `key`, entered as 0 when new. Null when the key is new
    // and the table is half full: grow() makes room.
    std::uint32_t* find_or_add(std::uint32_t key) {
        for (std::size_t s = slot(key);; s = (s + 1) & mask_) {
            if (slots_[s].key == key) return &slots_[s].value;
            if (slots_[s].key != kNoKey) continue;
            if (2 * (used_ + 1) > slots_.size()) return nullptr;
            ++used_;
            slots_[s] = Slot{key, 0};
            return &slots_[s].value;
        }
    }

    void grow() { rehash(2 * slots_.size()); }

    // Bytes held by the slots.
    std::size_t bytes() const { return slots_.size() * sizeof(Slot); }

    // f(key, value&) for every entry, in slot order.
    template <class F>
    void for_each(F&& f) {
        for (Slot& s : slots_)
            if (s.key != kNoKey) f(s.key, s.value);
    }

private:
    struct Slot {
        std::uint32_t key;
        std::uint32_t value;
    };

    std::size_t slot(std::uint32_t key) const {
        return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    void rehash(std::size_t size) {
        std::vector<Slot> old(size, Slot{kNoKey, 0});
        old.swap(slots_);
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t s = size; s > 1; s >>= 1) --shift_;
        for (const Slot& t : old) {
            if (t.key == kNoKey) continue;
            std::size_t s = slot(t.key);
            while (slots_[s].key != kNoKey) s = (s + 1) & mask_;
            slots_[s] = t;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace cloud
