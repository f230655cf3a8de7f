// Chunk planner checks.
//   grid N TARGET EX EY EZ           prints the automatic cell counts
//   chunks FILE EPS OVERLAP ENABLED MODE NX NY NZ TARGET
//                                    reads N x 3 float32 points from FILE and
//                                    prints each chunk as "id", its core and
//                                    its sorted halo, one line each
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sorvane/chunks.h"

namespace {

void print_list(const std::vector<std::size_t>& v) {
    for (std::size_t x : v) std::printf("%zu ", x);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::strcmp(argv[1], "grid") == 0) {
        const auto n = std::strtoull(argv[2], nullptr, 10);
        const auto target = std::strtoull(argv[3], nullptr, 10);
        const std::array<float, 3> e{std::strtof(argv[4], nullptr), std::strtof(argv[5], nullptr),
                                     std::strtof(argv[6], nullptr)};
        const auto g = sorvane::auto_chunk_grid(n, target, e);
        std::printf("%zu %zu %zu\n", g[0], g[1], g[2]);
        return 0;
    }
    if (argc >= 11 && std::strcmp(argv[1], "chunks") == 0) {
        cloud::PointCloud pc;
        FILE* f = std::fopen(argv[2], "rb");
        if (!f) return 2;
        cloud::Point3 p;
        while (std::fread(p.data(), sizeof(float), 3, f) == 3) pc.points.push_back(p);
        std::fclose(f);
        sorvane::ChunkingParams params;
        const float eps = std::strtof(argv[3], nullptr);
        params.overlap_factor = std::strtof(argv[4], nullptr);
        params.enabled = std::atoi(argv[5]) != 0;
        params.mode = argv[6];
        params.chunk_x = std::strtoull(argv[7], nullptr, 10);
        params.chunk_y = std::strtoull(argv[8], nullptr, 10);
        params.chunk_z = std::strtoull(argv[9], nullptr, 10);
        params.target_points_per_chunk = std::strtoull(argv[10], nullptr, 10);
        sorvane::clamp_chunking(params);
        for (const sorvane::Chunk& c : sorvane::build_chunks(pc, params, eps)) {
            std::printf("%zu\n", c.id);
            print_list(c.core);
            std::vector<std::size_t> halo(c.halo.begin(), c.halo.end());
            std::sort(halo.begin(), halo.end());
            print_list(halo);
        }
        return 0;
    }
    return 1;
}
