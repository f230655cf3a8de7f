#pragma once
// Disjoint sets over the indices 0 .. n-1: union by rank, finds with full
// path compression.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cloud {

template <class Index>
class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) {
        for (std::size_t k = 0; k < n; ++k) parent_[k] = static_cast<Index>(k);
    }

    Index find(Index x) {
        Index root = x;
        while (parent_[at(root)] != root) root = parent_[at(root)];
        while (parent_[at(x)] != root) {
            const Index next = parent_[at(x)];
            parent_[at(x)] = root;
            x = next;
        }
        return root;
    }

    // The root of the higher rank stays root; on equal ranks that of `a`.
    void unite(Index a, Index b) {
        const Index ra = find(a);
        const Index rb = find(b);
        if (ra == rb) return;
        if (rank_[at(ra)] < rank_[at(rb)]) {
            parent_[at(ra)] = rb;
        } else {
            parent_[at(rb)] = ra;
            if (rank_[at(ra)] == rank_[at(rb)]) ++rank_[at(ra)];
        }
    }

    std::size_t size() const { return parent_.size(); }

private:
    static std::size_t at(Index x) { return static_cast<std::size_t>(x); }

    std::vector<Index> parent_;
    std::vector<std::uint8_t> rank_;  // at most log2(n)
};

}  // namespace cloud
