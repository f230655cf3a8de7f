"""Segments a synthetic room with every module and prints what each returns.

The scene: a 6 x 5 x 3 m room (floor, four walls) with a table top and some
clutter, about 200k points with 2 mm noise.
"""

import time

import numpy as np

import bramid
import kettrel
import sorvane
import subsampling


def room(rng, n):
    w, d, h = 6.0, 5.0, 3.0
    faces = [((0, 0, 0), (w, 0, 0), (0, d, 0)), ((0, 0, 0), (w, 0, 0), (0, 0, h)),
             ((0, d, 0), (w, 0, 0), (0, 0, h)), ((0, 0, 0), (0, d, 0), (0, 0, h)),
             ((w, 0, 0), (0, d, 0), (0, 0, h)), ((2, 1.5, 0.75), (1.5, 0, 0), (0, 1, 0))]
    areas = np.array([np.linalg.norm(np.cross(u, v)) for _, u, v in faces])
    counts = (areas / areas.sum() * n * 0.99).astype(int)
    parts = []
    for (o, u, v), c in zip(faces, counts):
        s, t = rng.uniform(size=(2, c, 1))
        normal = np.cross(u, v) / np.linalg.norm(np.cross(u, v))
        parts.append(np.add(o, s * np.array(u) + t * np.array(v))
                     + rng.normal(0, 0.002, (c, 1)) * normal)
    parts.append(rng.uniform((0.5, 0.5, 0.2), (5.5, 4.5, 2.5), (n // 100, 3)))
    return np.concatenate(parts).astype(np.float32)


def label_summary(labels, big=1000):
    sizes = np.bincount(labels[labels >= 0]) if (labels >= 0).any() else np.zeros(0, int)
    sizes = np.sort(sizes[sizes > 0])[::-1]
    return (f"{len(sizes)} labels, {(sizes >= big).sum()} of at least {big} points "
            f"{sizes[sizes >= big].tolist()}, unlabelled {(labels < 0).sum()}")


def main():
    rng = np.random.default_rng(7)
    pts = room(rng, 200_000)
    print(f"scene: {len(pts)} points")

    t0 = time.perf_counter()
    mask = subsampling.spatial_subsample_mask(pts, 0.02)
    thin = pts[mask]
    print(f"spatial_subsample_mask(0.02): kept {mask.sum()} of {len(pts)} "
          f"in {time.perf_counter() - t0:.3f} s")

    eps, tau, alpha, info = sorvane.estimate_parameters(thin, sample_size=20000, seed=1)
    print(f"estimate_parameters: epsilon={eps:.4f} tau={tau} alpha_deg={alpha:.3f} "
          f"base_spacing={info['base_spacing']:.4f}")

    labels, stats = sorvane.segment_planar_regions(thin, params={"epsilon": 0.02, "tau": 200})
    print(f"segment_planar_regions: {label_summary(labels)} in {stats['elapsed_seconds']:.3f} s")

    plane_labels, pstats = kettrel.segment_planes(thin, params={"epsilon": 0.02, "seed": 3})
    print(f"segment_planes: {pstats['num_planes']} planes, {label_summary(plane_labels)} "
          f"in {pstats['elapsed_seconds']:.3f} s")
    for p in pstats["planes"][:6]:
        n = ", ".join(f"{v:+.3f}" for v in p["normal"])
        print(f"  plane of {p['size']} points, normal ({n})")

    merged, mstats = bramid.merge_planar_regions(thin, labels)
    print(f"merge_planar_regions on the sorvane labels: {label_summary(merged)} "
          f"in {mstats['elapsed_seconds']:.3f} s")


if __name__ == "__main__":
    main()
