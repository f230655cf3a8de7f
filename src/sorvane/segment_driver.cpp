#include "sorvane/segment_driver.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "sorvane/console_line.h"
#include "sorvane/grower.h"
#include "sorvane/normals.h"
#include "sorvane/reassign.h"

namespace sorvane {

namespace {

// State shared by the chunk workers of one run.
struct ChunkRun {
    const cloud::PointCloud& cloud;
    const cloud::PointCloudTree& tree;
    const SegmentSettings& settings;
    std::vector<Chunk>& chunks;  // a worker empties only its own chunk's halo
    ProgressState* progress;
    std::vector<ChunkResult> results;
    std::atomic<std::size_t> chunks_completed{0};
    std::mutex print_mutex;
    std::mutex error_mutex;
    std::exception_ptr first_error;
};

// Stage 3 lines go out for the first and last completion and every
// tenth of the way.
bool report_completion(std::size_t k, std::size_t n) {
    const std::size_t step = n / 10 > 1 ? n / 10 : 1;
    return k == 1 || k == n || k % step == 0;
}

void chunk_task(ChunkRun& run, std::size_t i) {
    const SegmentSettings& settings = run.settings;
    const float epsilon = settings.params.epsilon;
    ChunkNormals chunk_normals;
    if (settings.compute_normals)
        compute_chunk_normals(run.cloud, chunk_normals, run.chunks[i].halo, run.tree, epsilon);
    ProgressState* progress = run.progress;
    const RuntimeCallback callback = [i, progress](const SorvaneRuntime& snapshot) {
        record_chunk_progress(i, progress, snapshot);
    };
    run.results[i] = grow_chunk_regions(run.cloud, run.tree, run.chunks[i].halo, settings.params,
                                        callback,
                                        settings.compute_normals ? &chunk_normals : nullptr);
    ChunkResult& result = run.results[i];
    if (settings.local_reassign_enabled)
        reassign_leftovers(run.cloud, run.tree, result.point_region, result.unassigned,
                           result.regions, settings.params, nullptr, false);
    // Neither the halo nor the leftovers are read again: free them here, in
    // parallel, rather than on the driver's thread.
    std::unordered_set<std::size_t>().swap(run.chunks[i].halo);
    std::unordered_set<std::size_t>().swap(result.unassigned);
    const std::size_t k = run.chunks_completed.fetch_add(1) + 1;
    const std::size_t n = run.chunks.size();
    if (report_completion(k, n)) {
        std::lock_guard<std::mutex> lock(run.print_mutex);
        console_line("[sorvane] Stage 3/6: segmented chunks " + std::to_string(k) + "/" +
                     std::to_string(n));
    }
    finish_chunk(progress, i);
}

void run_chunk(ChunkRun& run, std::size_t i) {
    try {
        chunk_task(run, i);
    } catch (...) {
        std::lock_guard<std::mutex> lock(run.error_mutex);
        if (!run.first_error) run.first_error = std::current_exception();
    }
}

// One thread per chunk, all started before the first join. Threads already
// running are joined before an error of the thread start leaves.
void run_all_chunks(ChunkRun& run) {
    const std::size_t n = run.chunks.size();
    std::vector<std::thread> workers;
    workers.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back(run_chunk, std::ref(run), i);
    } catch (...) {
        for (std::thread& worker : workers) worker.join();
        throw;
    }
    for (std::thread& worker : workers) worker.join();
    if (run.first_error) std::rethrow_exception(run.first_error);
}

}  // namespace

SegmentCounts run_segmentation(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                               const SegmentSettings& settings, ProgressState* progress,
                               std::vector<std::int32_t>& labels) {
    if (settings.compute_normals)
        console_line("[sorvane] Stage 1/6: normals will be computed inside chunk workers...");

    std::vector<Chunk> chunks = build_chunks(cloud, settings.chunking, settings.params.epsilon);
    console_line("[sorvane] Stage 2/6: chunking prepared with " + std::to_string(chunks.size()) +
                 " chunk(s)" + (settings.chunking.enabled ? "" : " (chunking disabled)"));
    if (chunks.empty()) {
        Chunk all;
        all.id = 0;
        all.core.resize(cloud.points.size());
        for (std::size_t p = 0; p < all.core.size(); ++p) {
            all.core[p] = p;
            all.halo.insert(p);
        }
        chunks.push_back(std::move(all));
    }
    const std::size_t n = chunks.size();
    if (progress) {
        reset(*progress, static_cast<std::int64_t>(n) + 4);
        init_chunk_statuses(*progress, n);
    }

    SegmentCounts counts;
    counts.num_chunks = n;
    ReconcileResult reconciled;
    {
        ChunkRun run{cloud, tree, settings, chunks, progress, {}, {}, {}, {}, {}};
        run.results.resize(n);
        run_all_chunks(run);
        reconciled = reconcile_chunks(cloud, chunks, run.results, settings.merge,
                                      settings.params.epsilon, labels, progress);
    }
    std::vector<Chunk>().swap(chunks);
    step_done(progress);

    console_line(std::string("[sorvane] Stage 5/6: global leftover reassignment ") +
                 (settings.global_reassign_enabled ? "enabled" : "disabled"));
    if (settings.global_reassign_enabled)
        reassign_unlabelled(cloud, tree, reconciled.merged_regions, settings.params, labels);
    step_done(progress);
    complete(progress);

    counts.num_regions_pre_merge = reconciled.num_regions_pre_merge;
    counts.num_regions_post_merge = reconciled.merged_regions.size();
    for (std::int32_t v : labels)
        if (v < 0) ++counts.num_unassigned;
    return counts;
}

}  // namespace sorvane
