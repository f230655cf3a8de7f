#pragma once
// Long float32 sums in fixed blocks. One accumulator run through millions of
// terms loses up to half an ulp of the running total on every add, and those
// losses pile up; here the terms go in consecutive blocks of kSumBlock, each
// summed into one accumulator in add order, and the block sums are combined
// pairwise as a binary cascade: block 1 + block 2, block 3 + block 4, then
// those two sums, and so on. total() adds the last, partial block to the
// newest pending partial, that sum to the next older one, and so up to the
// oldest. The result depends on the sequence of terms only; a sum of at most
// kSumBlock terms is the plain running sum.

#include <cstddef>
#include <cstdint>

namespace cloud {

// Terms per block. A sum of up to this many terms is the plain running sum
// of its terms, so most neighbourhoods' scatter sums keep their bits; in a
// longer one each term passes through at most kSumBlock - 1 adds in its block
// and one per level of the cascade, so it rounds about as a sum of 256 terms
// does.
constexpr std::size_t kSumBlock = 256;

// K sums over one sequence of terms (the x, y, z of a centroid, the six
// entries of a scatter matrix), each rounded on its own.
template <std::size_t K>
class BlockedSum {
public:
    // pending_ is left unset: it is read only at levels that were written,
    // and a sum made per point of a cloud should not clear it.
    BlockedSum() {
        for (std::size_t k = 0; k < K; ++k) block_[k] = 0.0f;
    }

    void add(const float (&terms)[K]) {
        for (std::size_t k = 0; k < K; ++k) block_[k] = block_[k] + terms[k];
        if (--block_room_ == 0) close_block();
    }

    // The same as n calls of add, one for each i = 0 .. n-1 in turn:
    // terms(i, out) writes the K terms of i, called once per i, in order (so
    // it may walk an iterator). The open block's sums stay in locals.
    template <class Terms>
    void add_each(std::size_t n, Terms&& terms) {
        std::size_t i = 0;
        while (i < n) {
            const std::size_t take = n - i < block_room_ ? n - i : block_room_;
            float acc[K];
            for (std::size_t k = 0; k < K; ++k) acc[k] = block_[k];
            for (const std::size_t end = i + take; i < end; ++i) {
                float t[K];
                terms(i, t);
                for (std::size_t k = 0; k < K; ++k) acc[k] = acc[k] + t[k];
            }
            for (std::size_t k = 0; k < K; ++k) block_[k] = acc[k];
            block_room_ -= take;
            if (block_room_ == 0) close_block();
        }
    }

    // The same as n calls of add, made by add_terms(i, take, acc), which
    // adds terms i .. i + take - 1 to acc[0 .. K-1] one term at a time, in
    // order, each sum rounded on its own: for a kernel that keeps the open
    // block's sums in registers of its own.
    template <class AddTerms>
    void add_chunks(std::size_t n, AddTerms&& add_terms) {
        std::size_t i = 0;
        while (i < n) {
            const std::size_t take = n - i < block_room_ ? n - i : block_room_;
            add_terms(i, take, block_);
            i += take;
            advance(take);
        }
    }

    // The same as adding kSumBlock terms whose plain running sums (from
    // +0, in order) are `sums`, when no block is open.
    void add_block(const float (&sums)[K]) {
        for (std::size_t k = 0; k < K; ++k) block_[k] = sums[k];
        close_block();
    }
    bool block_open() const { return block_room_ < kSumBlock; }

    // Terms added so far.
    std::uint64_t count() const { return blocks_ * kSumBlock + (kSumBlock - block_room_); }

    // Writes the K sums; all 0 for no terms.
    void total(float (&out)[K]) const {
        bool have = block_room_ < kSumBlock;
        for (std::size_t k = 0; k < K; ++k) out[k] = block_[k];
        for (std::size_t level = 0; level < kLevels && (blocks_ >> level) != 0; ++level) {
            if ((blocks_ >> level & 1u) == 0) continue;
            for (std::size_t k = 0; k < K; ++k)
                out[k] = have ? pending_[level][k] + out[k] : pending_[level][k];
            have = true;
        }
    }

private:
    void advance(std::size_t taken) {
        block_room_ -= taken;
        if (block_room_ == 0) close_block();
    }

    // pending_[l] holds the sum of 2^l blocks when bit l of blocks_ is set.
    static constexpr std::size_t kLevels = 64;

    void close_block() {
        float carry[K];
        for (std::size_t k = 0; k < K; ++k) {
            carry[k] = block_[k];
            block_[k] = 0.0f;
        }
        block_room_ = kSumBlock;
        std::size_t level = 0;
        for (; (blocks_ >> level & 1u) != 0; ++level)
            for (std::size_t k = 0; k < K; ++k) carry[k] = pending_[level][k] + carry[k];
        for (std::size_t k = 0; k < K; ++k) pending_[level][k] = carry[k];
        ++blocks_;
    }

    float block_[K];
    std::size_t block_room_ = kSumBlock;  // terms the open block still takes; counted down
    std::uint64_t blocks_ = 0;  // full blocks so far; its set bits name the pending levels
    float pending_[kLevels][K];
};

// One blocked sum of single terms.
class FloatSum {
public:
    void add(float term) { sum_.add({term}); }

    // add(term_at(i)) for i = 0 .. n-1, in that order, term_at called once per i.
    template <class TermAt>
    void add_each(std::size_t n, TermAt&& term_at) {
        sum_.add_each(n, [&](std::size_t i, float (&t)[1]) { t[0] = term_at(i); });
    }
    float total() const {
        float s[1];
        sum_.total(s);
        return s[0];
    }

private:
    BlockedSum<1> sum_;
};

}  // namespace cloud
