#pragma once
// Scatter matrix of point offsets: one rounded product and one rounded sum
// per entry, the products of each entry summed in add order by blocks
// (common/blocked_sum.h), so the result depends on the points and their
// order only, never on the host.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/blocked_sum.h"
#include "common/point_cloud.h"

namespace cloud {

class Scatter {
public:
    // Adds d d^T for the offset d = p - origin.
    void add(const Point3& p, const Point3& origin) {
        float t[6];
        products(p, origin, t);
        sums_.add(t);
    }

    // add(point_at(i), origin) for i = 0 .. n-1, in that order, point_at
    // called once per i.
    template <class PointAt>
    void add_each(std::size_t n, PointAt&& point_at, const Point3& origin) {
        sums_.add_each(n, [&](std::size_t i, float (&t)[6]) { products(point_at(i), origin, t); });
    }

    // add(p[i], origin) for i = 0 .. n-1, in that order: the same sums,
    // with the six products of a point made at once where SSE2 is there.
    void add_run(const Point3* p, std::size_t n, const Point3& origin) {
#if defined(__SSE2__)
        sums_.add_chunks(n, [&](std::size_t i, std::size_t take, float (&acc)[6]) {
            add_run_sse2(p + i, take, origin, acc);
        });
#else
        add_each(n, [p](std::size_t i) -> const Point3& { return p[i]; }, origin);
#endif
    }

    // a.add_run(pa, na, oa) and b.add_run(pb, nb, ob), the two sums made
    // side by side where SSE2 is there.
    static void add_runs(Scatter& a, const Point3* pa, std::size_t na, const Point3& oa,
                         Scatter& b, const Point3* pb, std::size_t nb, const Point3& ob) {
#if defined(__SSE2__)
        BlockedSum<6>::add_chunks_pair(
            a.sums_, na, b.sums_, nb,
            [&](std::size_t i, std::size_t take, float (&acc_a)[6], float (&acc_b)[6]) {
                add_runs_sse2(pa + i, oa, acc_a, pb + i, ob, acc_b, take);
            },
            [&](std::size_t i, std::size_t take, float (&acc)[6]) { add_run_sse2(pa + i, take, oa, acc); },
            [&](std::size_t i, std::size_t take, float (&acc)[6]) { add_run_sse2(pb + i, take, ob, acc); });
#else
        a.add_run(pa, na, oa);
        b.add_run(pb, nb, ob);
#endif
    }

    // add_run(p, 2 * kSumBlock, origin) while no block is open: the two
    // blocks summed side by side where SSE2 is there.
    void add_two_blocks(const Point3* p, const Point3& origin) {
#if defined(__SSE2__)
        if (!sums_.block_open()) {
            float first[6] = {}, second[6] = {};
            add_runs_sse2(p, origin, first, p + kSumBlock, origin, second, kSumBlock);
            sums_.add_block(first);
            sums_.add_block(second);
            return;
        }
#endif
        add_run(p, 2 * kSumBlock, origin);
    }

    // Offsets added so far.
    std::uint64_t count() const { return sums_.count(); }

    Eigen::Matrix3f matrix() const {
        float s[6];
        sums_.total(s);
        Eigen::Matrix3f m;
        m << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
        return m;
    }

private:
    // The six distinct entries of d d^T: xx, xy, xz, yy, yz, zz.
    static void products(const Point3& p, const Point3& origin, float (&t)[6]) {
        const float dx = p[0] - origin[0];
        const float dy = p[1] - origin[1];
        const float dz = p[2] - origin[2];
        t[0] = dx * dx;
        t[1] = dx * dy;
        t[2] = dx * dz;
        t[3] = dy * dy;
        t[4] = dy * dz;
        t[5] = dz * dz;
    }

#if defined(__SSE2__)
    // acc[k] + t[k] for each point in turn, lanes (xx, xy, xz, yy) and
    // (yz, zz); each lane's product and sum round as the scalar ones do.
    struct Sse2Sums {
        __m128 a, b;  // xx xy xz yy, yz zz
    };

    static Sse2Sums load_sums(const float (&acc)[6]) {
        return {_mm_loadu_ps(acc), _mm_setr_ps(acc[4], acc[5], 0.0f, 0.0f)};
    }

    static void store_sums(const Sse2Sums& s, float (&acc)[6]) {
        _mm_storeu_ps(acc, s.a);
        float rest[4];
        _mm_storeu_ps(rest, s.b);
        acc[4] = rest[0];
        acc[5] = rest[1];
    }

    // x y z 0, with loads that need no alignment.
    static __m128 load_point_sse2(const Point3& p) {
        const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p.data())));
        return _mm_movelh_ps(xy, _mm_load_ss(p.data() + 2));
    }

    static void add_point_sse2(const Point3& p, __m128 origin, Sse2Sums& s) {
        const __m128 d = _mm_sub_ps(load_point_sse2(p), origin);
        const __m128 l = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 0, 0, 0));   // dx dx dx dy
        const __m128 r = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 2, 1, 0));   // dx dy dz dy
        const __m128 l2 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(3, 3, 2, 1));  // dy dz
        const __m128 r2 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(3, 3, 2, 2));  // dz dz
        s.a = _mm_add_ps(s.a, _mm_mul_ps(l, r));
        s.b = _mm_add_ps(s.b, _mm_mul_ps(l2, r2));
    }

    static __m128 origin_sse2(const Point3& o) { return _mm_setr_ps(o[0], o[1], o[2], 0.0f); }

    static void add_run_sse2(const Point3* p, std::size_t n, const Point3& origin, float (&acc)[6]) {
        const __m128 o = origin_sse2(origin);
        Sse2Sums s = load_sums(acc);
        for (std::size_t i = 0; i < n; ++i) add_point_sse2(p[i], o, s);
        store_sums(s, acc);
    }

    // Offsets as x y z and one lane not used; a point but the last is read
    // with one load that takes the next point's x along.
    static __m128 offset_sse2(const Point3* p, bool last, __m128 origin) {
        __m128 pt;
        if (last) {
            pt = load_point_sse2(*p);
        } else {
            pt = _mm_loadu_ps(p->data());
        }
        return _mm_sub_ps(pt, origin);
    }

    // Two runs side by side: each point's xx xy xz yy in a register of its
    // run, and both points' yz zz together in a third, lanes (a, a, b, b).
    static void add_runs_sse2(const Point3* pa, const Point3& oa, float (&acc_a)[6],
                              const Point3* pb, const Point3& ob, float (&acc_b)[6], std::size_t n) {
        const __m128 o_a = origin_sse2(oa), o_b = origin_sse2(ob);
        __m128 sa = _mm_loadu_ps(acc_a), sb = _mm_loadu_ps(acc_b);
        __m128 tail = _mm_setr_ps(acc_a[4], acc_a[5], acc_b[4], acc_b[5]);
        for (std::size_t i = 0; i < n; ++i) {
            const bool last = i + 1 == n;
            const __m128 da = offset_sse2(pa + i, last, o_a);
            const __m128 db = offset_sse2(pb + i, last, o_b);
            sa = _mm_add_ps(sa, _mm_mul_ps(_mm_shuffle_ps(da, da, _MM_SHUFFLE(1, 0, 0, 0)),
                                           _mm_shuffle_ps(da, da, _MM_SHUFFLE(1, 2, 1, 0))));
            sb = _mm_add_ps(sb, _mm_mul_ps(_mm_shuffle_ps(db, db, _MM_SHUFFLE(1, 0, 0, 0)),
                                           _mm_shuffle_ps(db, db, _MM_SHUFFLE(1, 2, 1, 0))));
            const __m128 l = _mm_shuffle_ps(da, db, _MM_SHUFFLE(2, 1, 2, 1));  // dy dz | dy dz
            const __m128 r = _mm_shuffle_ps(da, db, _MM_SHUFFLE(2, 2, 2, 2));  // dz dz | dz dz
            tail = _mm_add_ps(tail, _mm_mul_ps(l, r));
        }
        _mm_storeu_ps(acc_a, sa);
        _mm_storeu_ps(acc_b, sb);
        float rest[4];
        _mm_storeu_ps(rest, tail);
        acc_a[4] = rest[0];
        acc_a[5] = rest[1];
        acc_b[4] = rest[2];
        acc_b[5] = rest[3];
    }

#endif

    BlockedSum<6> sums_;
};

}  // namespace cloud
