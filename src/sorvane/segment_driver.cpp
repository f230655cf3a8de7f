#include "sorvane/segment_driver.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/console_line.h"
#include "sorvane/grower.h"
#include "sorvane/normals.h"
#include "sorvane/reassign.h"
#include "sorvane/worker_count.h"

namespace sorvane {

namespace {

// State shared by the chunk workers of one run.
struct ChunkRun {
    const cloud::PointCloud& cloud;
    const cloud::PointCloudTree& tree;
    const SegmentSettings& settings;
    ChunkPlan& plan;  // a worker fills and empties only its own chunk's halo
    ProgressState* progress;
    std::vector<ChunkPlanes> results;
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
    Chunk& chunk = run.plan.chunks[i];
    chunk.halo = chunk_halo(run.cloud, run.plan, i);
    ChunkNormals chunk_normals;
    if (!settings.use_cloud_normals)
        compute_chunk_normals(run.cloud, chunk_normals, chunk.halo, run.tree, epsilon);
    ProgressState* progress = run.progress;
    const RuntimeCallback callback = [i, progress](const SorvaneRuntime& snapshot) {
        record_chunk_progress(i, progress, snapshot);
    };
    ChunkResult result = grow_chunk_regions(run.cloud, run.tree, chunk.halo, settings.params,
                                            callback,
                                            settings.use_cloud_normals ? nullptr : &chunk_normals);
    if (settings.local_reassign_enabled)
        reassign_leftovers(run.cloud, run.tree, result.point_region, result.unassigned,
                           result.regions, settings.params, nullptr, false);
    // Only the planes and the point lists are read again: condense and free
    // the rest here, in parallel, rather than on the driver's thread.
    std::unordered_set<std::size_t>().swap(chunk.halo);
    run.results[i] = condense_chunk(result, chunk);
    const std::size_t k = run.chunks_completed.fetch_add(1) + 1;
    const std::size_t n = run.plan.chunks.size();
    if (report_completion(k, n)) {
        std::lock_guard<std::mutex> lock(run.print_mutex);
        cloud::console_line("[sorvane] Stage 3/6: segmented chunks " + std::to_string(k) + "/" +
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

// Up to one worker per CPU the process may use (affinity mask and cgroup
// quota); each takes the next chunk, in chunk order, until none is left. When
// a worker cannot be started, the others stop taking chunks and are joined
// before the error leaves.
void run_all_chunks(ChunkRun& run) {
    const std::size_t n = run.plan.chunks.size();
    const std::size_t count = std::min(n, usable_cpu_count());
    std::atomic<std::size_t> next{0};
    const auto work = [&run, &next, n] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) run_chunk(run, i);
    };
    std::vector<std::thread> workers;
    workers.reserve(count);
    try {
        for (std::size_t w = 0; w < count; ++w) workers.emplace_back(work);
    } catch (...) {
        next.store(n);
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
    if (!settings.use_cloud_normals)
        cloud::console_line(
            "[sorvane] Stage 1/6: normals will be computed inside chunk workers...");

    ChunkPlan plan = plan_chunks(cloud, settings.chunking, settings.params.epsilon);
    std::vector<Chunk>& chunks = plan.chunks;
    cloud::console_line("[sorvane] Stage 2/6: chunking prepared with " +
                        std::to_string(chunks.size()) + " chunk(s)" +
                        (settings.chunking.enabled ? "" : " (chunking disabled)"));
    if (chunks.empty()) chunks.emplace_back();  // an empty cloud: one chunk with no point
    const std::size_t n = chunks.size();
    if (progress) {
        reset(*progress, static_cast<std::int64_t>(n) + 4);
        init_chunk_statuses(*progress, n);
    }

    SegmentCounts counts;
    counts.num_chunks = n;
    ReconcileResult reconciled;
    {
        ChunkRun run{cloud, tree, settings, plan, progress, {}, {}, {}, {}, {}};
        run.results.resize(n);
        run_all_chunks(run);
        reconciled = reconcile_chunks(cloud, chunks, run.results, settings.merge,
                                      settings.params.epsilon, labels, progress);
    }
    plan = ChunkPlan();
    step_done(progress);

    cloud::console_line(std::string("[sorvane] Stage 5/6: global leftover reassignment ") +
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
