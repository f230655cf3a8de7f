#include "subsampling/voxel_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "subsampling/brick_order.h"

namespace subsampling {

namespace {

// Bricks with at least this many occupied cells get a lookup table.
constexpr std::uint32_t kTabledBrick = 8;
constexpr std::uint8_t kNoTableCell = 0xFF;

std::uint64_t brick_hash(const VoxelKey& key) { return cloud::hash_cell(key.x, key.y, key.z); }

VoxelKey brick_of(const CellOffset& u) {
    return {static_cast<std::int64_t>(u[0] >> 2), static_cast<std::int64_t>(u[1] >> 2),
            static_cast<std::int64_t>(u[2] >> 2)};
}

// The lowest cell coordinate of each axis over the finite rows, and the
// largest offset from it on any axis.
std::uint64_t frame_cells(ConstPointsRef points, CellFrame& frame) {
    std::array<std::int64_t, 3> highest;
    frame.lowest.fill(std::numeric_limits<std::int64_t>::max());
    highest.fill(std::numeric_limits<std::int64_t>::min());
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const float* p = points.data() + 3 * i;
        if (!cloud::is_finite3(p)) continue;
        for (int a = 0; a < 3; ++a) {
            const std::int64_t c = cell_coordinate(p[a], frame.inverse_edge);
            frame.lowest[a] = std::min(frame.lowest[a], c);
            highest[a] = std::max(highest[a], c);
        }
    }
    std::uint64_t widest = 0;
    for (int a = 0; a < 3; ++a)
        if (highest[a] >= frame.lowest[a])
            widest = std::max(widest, static_cast<std::uint64_t>(highest[a]) -
                                          static_cast<std::uint64_t>(frame.lowest[a]));
    return widest;
}

// Appends a cell's entries, merged with the previous range when they touch.
void append_range(NeighbourRanges& out, int& count, IndexRange range) {
    if (count > 0 && out[count - 1].end == range.begin)
        out[count - 1].end = range.end;
    else
        out[count++] = range;
}

}  // namespace

double cell_inverse_edge(float min_distance) {
    const float r2 = min_distance * min_distance;
    double bound = 0.0;
    if (std::isinf(r2)) {
        // Compared in double: dx*dx <= d2 <= r*r bounds |dx| by r, and dx
        // itself is rounded by 2^-24 at most.
        bound = static_cast<double>(min_distance) * (1.0 + 0x1p-20);
    } else {
        // fl(dx*dx) <= r2 bounds dx*dx by r2 plus half an ulp (2^-150 when r2
        // is subnormal or zero); the difference dx itself is rounded by 2^-24
        // at most. The factors below are generous margins over both.
        bound = std::sqrt(static_cast<double>(r2) * (1.0 + 0x1p-20) + 0x1p-148) * (1.0 + 0x1p-20);
    }
    return static_cast<double>(static_cast<float>(1.0 / (bound * (1.0 + 0x1p-16))));
}

std::uint32_t VoxelGrid::find_brick(const VoxelKey& key) const {
    const auto same = [this, &key](std::uint32_t brick) { return brick_keys_[brick] == key; };
    return brick_index_.find(brick_hash(key), same);
}

std::uint32_t VoxelGrid::find_cell(std::uint32_t brick, unsigned code) const {
    const std::uint32_t first = brick_cells_[brick];
    if (brick_tables_[brick] != kNone) {
        const std::uint8_t at = tables_[brick_tables_[brick] + code];
        return at == kNoTableCell ? kNone : first + at;
    }
    for (std::uint32_t c = first; c < brick_cells_[brick + 1]; ++c)
        if (cell_codes_[c] == code) return c;
    return kNone;
}

int VoxelGrid::neighbour_ranges(const CellOffset& u, NeighbourRanges& out) const {
    // Per axis the three cells span one or two bricks; side[a][d] tells which.
    std::array<std::array<std::uint64_t, 2>, 3> bricks;
    std::array<std::array<unsigned, 3>, 3> side;
    std::array<std::array<unsigned, 3>, 3> local;
    for (int a = 0; a < 3; ++a) {
        bricks[a] = {(u[a] - 1) >> 2, (u[a] + 1) >> 2};
        for (int d = 0; d < 3; ++d) {
            const std::uint64_t v = u[a] + static_cast<std::uint64_t>(d) - 1;
            side[a][d] = (v >> 2) == bricks[a][0] ? 0u : 1u;
            local[a][d] = static_cast<unsigned>(v & 3);
        }
    }
    std::array<std::uint32_t, 8> brick_ids;
    brick_ids.fill(kNone - 1);  // not looked up yet
    int count = 0;
    for (int dx = 0; dx < 3; ++dx) {
        for (int dy = 0; dy < 3; ++dy) {
            for (int dz = 0; dz < 3; ++dz) {
                const unsigned which = side[0][dx] << 2 | side[1][dy] << 1 | side[2][dz];
                std::uint32_t& brick = brick_ids[which];
                if (brick == kNone - 1)
                    brick = find_brick({static_cast<std::int64_t>(bricks[0][side[0][dx]]),
                                        static_cast<std::int64_t>(bricks[1][side[1][dy]]),
                                        static_cast<std::int64_t>(bricks[2][side[2][dz]])});
                if (brick == kNone) continue;
                const unsigned code = local[0][dx] << 4 | local[1][dy] << 2 | local[2][dz];
                const std::uint32_t cell = find_cell(brick, code);
                if (cell == kNone) continue;
                append_range(out, count, cell_entries(cell));
            }
        }
    }
    return count;
}

int halo_neighbour_ranges(const BrickHalo& halo, unsigned code, NeighbourRanges& out) {
    const unsigned lx = code >> 4;
    const unsigned ly = (code >> 2) & 3;
    const unsigned lz = code & 3;
    int count = 0;
    for (unsigned x = lx; x < lx + 3; ++x) {
        for (unsigned y = ly; y < ly + 3; ++y) {
            const IndexRange* row = &halo[(x * 6 + y) * 6 + lz];
            for (int z = 0; z < 3; ++z)
                if (row[z].begin != row[z].end) append_range(out, count, row[z]);
        }
    }
    return count;
}

void VoxelGrid::place_cells(std::uint32_t brick, const std::array<int, 3>& side,
                            BrickHalo& halo) const {
    // Local coordinates of the brick's cells that fall into the halo: the
    // whole axis for the brick's own row, else the one layer facing it.
    std::array<unsigned, 3> lo;
    std::array<unsigned, 3> hi;
    for (int a = 0; a < 3; ++a) {
        lo[a] = side[a] < 0 ? 3u : 0u;
        hi[a] = side[a] > 0 ? 0u : 3u;
    }
    const auto place = [&](unsigned code, std::uint32_t cell) {
        const int x = 4 * side[0] + static_cast<int>(code >> 4) + 1;
        const int y = 4 * side[1] + static_cast<int>((code >> 2) & 3) + 1;
        const int z = 4 * side[2] + static_cast<int>(code & 3) + 1;
        halo[static_cast<std::size_t>((x * 6 + y) * 6 + z)] = cell_entries(cell);
    };
    const bool whole = side[0] == 0 && side[1] == 0 && side[2] == 0;
    if (whole || brick_tables_[brick] == kNone) {
        for (std::uint32_t c = brick_cells_[brick]; c < brick_cells_[brick + 1]; ++c) {
            const unsigned code = cell_codes_[c];
            if ((code >> 4) < lo[0] || (code >> 4) > hi[0] || ((code >> 2) & 3) < lo[1] ||
                ((code >> 2) & 3) > hi[1] || (code & 3) < lo[2] || (code & 3) > hi[2])
                continue;
            place(code, c);
        }
        return;
    }
    for (unsigned x = lo[0]; x <= hi[0]; ++x) {
        for (unsigned y = lo[1]; y <= hi[1]; ++y) {
            for (unsigned z = lo[2]; z <= hi[2]; ++z) {
                const unsigned code = x << 4 | y << 2 | z;
                const std::uint32_t cell = find_cell(brick, code);
                if (cell != kNone) place(code, cell);
            }
        }
    }
}

void VoxelGrid::fill_halo(std::uint32_t brick, BrickHalo& halo) const {
    halo.fill(IndexRange{0, 0});
    const VoxelKey& key = brick_keys_[brick];
    for (int sx = -1; sx <= 1; ++sx) {
        for (int sy = -1; sy <= 1; ++sy) {
            for (int sz = -1; sz <= 1; ++sz) {
                const std::uint32_t next = find_brick({key.x + sx, key.y + sy, key.z + sz});
                if (next != kNone) place_cells(next, {sx, sy, sz}, halo);
            }
        }
    }
}

void VoxelGrid::add_cell(std::uint32_t entry, unsigned code, const VoxelKey* new_brick) {
    cell_starts_.push_back(entry);
    cell_codes_.push_back(static_cast<std::uint8_t>(code));
    if (new_brick == nullptr) return;
    brick_keys_.push_back(*new_brick);
    brick_cells_.push_back(static_cast<std::uint32_t>(cell_codes_.size() - 1));
}

void VoxelGrid::divide_cells(const std::vector<std::uint64_t>& keys) {
    const std::uint32_t entries = entry_count();
    if (!keys.empty()) {
        for (std::uint32_t e = 0; e < entries; ++e) {
            if (e > 0 && keys[e] == keys[e - 1]) continue;
            if (e == 0 || (keys[e] >> 6) != (keys[e - 1] >> 6)) {
                const VoxelKey brick = key_brick(keys[e]);
                add_cell(e, keys[e] & 63, &brick);
            } else {
                add_cell(e, keys[e] & 63, nullptr);
            }
        }
    } else {
        for (std::uint32_t e = 0; e < entries; ++e) {
            const CellOffset u = frame_.offset(point(e));
            const VoxelKey brick = brick_of(u);
            const unsigned code = brick_cell_code(u);
            const bool new_brick = brick_keys_.empty() || !(brick_keys_.back() == brick);
            if (new_brick || cell_codes_.back() != code) add_cell(e, code, new_brick ? &brick : nullptr);
        }
    }
    cell_starts_.push_back(entries);
    brick_cells_.push_back(static_cast<std::uint32_t>(cell_codes_.size()));
}

void VoxelGrid::index_bricks() {
    const auto bricks = static_cast<std::uint32_t>(brick_keys_.size());
    brick_tables_.assign(bricks, kNone);
    for (std::uint32_t b = 0; b < bricks; ++b) {
        const std::uint32_t first = brick_cells_[b];
        if (brick_cells_[b + 1] - first < kTabledBrick) continue;
        brick_tables_[b] = static_cast<std::uint32_t>(tables_.size());
        tables_.resize(tables_.size() + 64, kNoTableCell);
        for (std::uint32_t c = first; c < brick_cells_[b + 1]; ++c)
            tables_[brick_tables_[b] + cell_codes_[c]] = static_cast<std::uint8_t>(c - first);
    }
    // The keys are distinct: each enters at its own position.
    brick_index_ = cloud::PositionIndex(bricks);
    const auto distinct = [](std::uint32_t) { return false; };
    for (std::uint32_t b = 0; b < bricks; ++b)
        brick_index_.insert(brick_hash(brick_keys_[b]), distinct, b);
}

VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size) {
    if (!(voxel_size > 0.0f)) throw std::runtime_error("voxel_size must be > 0");
    VoxelGrid grid;
    grid.frame_.inverse_edge = cell_inverse_edge(voxel_size);
    const std::uint64_t widest = frame_cells(points, grid.frame_);
    BrickOrder order = brick_order(points, grid.frame_, widest);
    grid.entries_ = std::move(order.entries);
    grid.divide_cells(order.keys);
    grid.index_bricks();
    return grid;
}

}  // namespace subsampling
