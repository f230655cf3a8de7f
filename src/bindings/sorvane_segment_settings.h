#pragma once
// Binding side: reads the `chunking` and `merge` dicts of
// segment_planar_regions (interpreter lock held). Values are converted as
// read; the bounds follow once all keys are read.

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

#include "bindings/py_input.h"
#include "sorvane/chunks.h"
#include "sorvane/reconcile.h"

namespace sorvane {

inline ChunkingParams parse_chunking(const pybind11::dict& d) {
    using cloud::dict_get;
    ChunkingParams c;
    c.enabled = dict_get<bool>(d, "enabled", c.enabled);
    c.mode = dict_get<std::string>(d, "mode", c.mode);
    c.target_points_per_chunk =
        dict_get<std::size_t>(d, "target_points_per_chunk", c.target_points_per_chunk);
    c.chunk_x = dict_get<std::size_t>(d, "chunk_x", c.chunk_x);
    c.chunk_y = dict_get<std::size_t>(d, "chunk_y", c.chunk_y);
    c.chunk_z = dict_get<std::size_t>(d, "chunk_z", c.chunk_z);
    c.overlap_factor = dict_get<float>(d, "overlap_factor", c.overlap_factor);
    clamp_chunking(c);
    return c;
}

inline MergeParams parse_merge(const pybind11::dict& d) {
    using cloud::dict_get;
    MergeParams m;
    m.enabled = dict_get<bool>(d, "enabled", m.enabled);
    m.angle_deg = dict_get<float>(d, "angle_deg", m.angle_deg);
    m.distance_factor = dict_get<float>(d, "distance_factor", m.distance_factor);
    clamp_merge(m);
    return m;
}

}  // namespace sorvane
