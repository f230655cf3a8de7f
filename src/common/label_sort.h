#pragma once
// Counting sort by a dense label: the items of positions 0 .. n-1 grouped by
// their label in [0, groups), each group in ascending position order.

#include <cstddef>
#include <vector>

namespace cloud {

template <class Item>
struct LabelGroups {
    std::vector<std::size_t> start;  // group g holds items[start[g] .. start[g + 1])
    std::vector<Item> items;

    std::size_t groups() const { return start.size() - 1; }
    std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
    const Item* begin(std::size_t g) const { return items.data() + start[g]; }
    const Item* end(std::size_t g) const { return items.data() + start[g + 1]; }
};

// `label_of(k)` gives the label of position k, `groups` or more to leave it
// out; `item_of(k)` the item stored for it.
template <class Item, class LabelOf, class ItemOf>
LabelGroups<Item> sort_by_label(std::size_t n, std::size_t groups, LabelOf label_of,
                                ItemOf item_of) {
    LabelGroups<Item> out;
    out.start.assign(groups + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t label = label_of(k);
        if (label < groups) out.start[label + 1] += 1;
    }
    for (std::size_t g = 0; g < groups; ++g) out.start[g + 1] += out.start[g];
    out.items.resize(out.start[groups]);
    std::vector<std::size_t> fill(out.start.begin(), out.start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t label = label_of(k);
        if (label < groups) out.items[fill[label]++] = item_of(k);
    }
    return out;
}

}  // namespace cloud
