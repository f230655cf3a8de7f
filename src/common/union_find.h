#pragma once
// Root lookup of a union-find forest held as a parent vector, with full path
// compression.

#include <vector>

namespace cloud {

template <class Index>
Index find_root(std::vector<Index>& parent, Index x) {
    Index root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const Index next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

}  // namespace cloud
