// Runs the segmentation driver over a grid of points with a stand-in chunk
// grower, to check the worker error path and the progress accounting.
//   segment_worker_check MODE NX
// MODE "ok": every chunk reports 25, 30 and a final 51 attempts and returns
// no region; MODE "nofinal" the same without the final report. MODE "fail": the chunk whose halo holds point 0 throws at once;
// MODE "fail2" also the one holding the last point, after a delay. The other
// chunks finish after a short delay. Prints the driver's lines, then
// "error <message>" or "ok", then "done <done> total <total>" and one
// "<attempts> <phase>" line per chunk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "sorvane/grower.h"
#include "sorvane/segment_driver.h"

namespace {
std::string mode;
std::size_t last_point = 0;
}  // namespace

namespace sorvane {

ChunkResult grow_chunk_regions(const cloud::PointCloud&, const cloud::PointCloudTree&,
                               const std::unordered_set<std::size_t>& halo, SorvaneParams params,
                               const RuntimeCallback& progress, const ChunkNormals*) {
    if (mode.compare(0, 4, "fail") == 0 && halo.count(0)) throw std::runtime_error("chunk with point 0 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (mode == "fail2" && halo.count(last_point)) throw std::runtime_error("last chunk failed");
    SorvaneRuntime r;
    r.fail_threshold = params.failrate_threshold;
    for (std::uint64_t a : {25u, 30u}) {
        r.attempts = a;
        progress(r);
    }
    if (mode != "nofinal") {
        r.attempts = 51;
        r.is_final = true;
        progress(r);
    }
    ChunkResult out;
    out.unassigned = halo;
    return out;
}

}  // namespace sorvane

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    mode = argv[1];
    const std::size_t nx = std::strtoull(argv[2], nullptr, 10);
    cloud::PointCloud pc;
    for (std::size_t i = 0; i < nx * 40; ++i)
        for (std::size_t j = 0; j < 40; ++j)
            pc.points.push_back({0.05f * static_cast<float>(i), 0.05f * static_cast<float>(j), 0.0f});
    last_point = pc.points.size() - 1;
    // Point 0 away from every chunk border.
    pc.points[0] = {0.5f, 1.0f, 0.0f};
    const cloud::PointCloudTree tree(pc);
    sorvane::SegmentSettings settings;
    settings.chunking.mode = "explicit";
    settings.chunking.chunk_x = nx;
    settings.use_cloud_normals = true;
    settings.global_reassign_enabled = false;
    pc.normals.assign(pc.points.size(), {0.0f, 0.0f, 1.0f});
    sorvane::ProgressState progress;
    std::vector<std::int32_t> labels(pc.points.size(), -1);
    try {
        sorvane::run_segmentation(pc, tree, settings, &progress, labels);
        std::printf("ok\n");
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    std::printf("done %lld total %lld\n", static_cast<long long>(progress::done(progress)),
                static_cast<long long>(progress::total(progress)));
    for (std::size_t i = 0; i < progress.attempts.size(); ++i)
        std::printf("%lld %d\n", static_cast<long long>(progress.attempts[i]),
                    static_cast<int>(progress.phase[i]));
    return 0;
}
