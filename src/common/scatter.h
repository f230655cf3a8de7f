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
#include <xmmintrin.h>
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

    // add(p[i], origin) for i = 0 .. n-1, in that order: the same sums.
    // Where SSE2 is there, four whole blocks that start at a block boundary
    // are summed side by side, one lane per block, and the rest a point at a
    // time with the six products made at once.
    void add_run(const Point3* p, std::size_t n, const Point3& origin) {
#if defined(__SSE2__)
        std::size_t i = 0;
        if (!sums_.block_open()) {
            for (; n - i >= 4 * kSumBlock; i += 4 * kSumBlock) {
                float blocks[4][6];
                four_blocks_sse2(p + i, origin, blocks);
                for (const auto& b : blocks) sums_.add_block(b);
            }
        }
        sums_.add_chunks(n - i, [&](std::size_t j, std::size_t take, float (&acc)[6]) {
            add_run_sse2(p + i + j, take, origin, acc);
        });
#else
        add_each(n, [p](std::size_t i) -> const Point3& { return p[i]; }, origin);
#endif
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

    // The plain running sums, from +0, of the four blocks of kSumBlock
    // points from p on: lane b of each sum belongs to block b, and every
    // lane's products and adds round as the scalar ones do. A point is read
    // with a 16-byte load, which takes the next point's x along; the last
    // point, which may have none, with one of 12 bytes.
    static void four_blocks_sse2(const Point3* p, const Point3& origin, float (&out)[4][6]) {
        const __m128 ox = _mm_set1_ps(origin[0]), oy = _mm_set1_ps(origin[1]), oz = _mm_set1_ps(origin[2]);
        __m128 sum[6];
        for (__m128& v : sum) v = _mm_setzero_ps();
        for (std::size_t i = 0; i < kSumBlock; ++i) {
            __m128 x = _mm_loadu_ps(p[i].data());
            __m128 y = _mm_loadu_ps(p[i + kSumBlock].data());
            __m128 z = _mm_loadu_ps(p[i + 2 * kSumBlock].data());
            const Point3& last = p[i + 3 * kSumBlock];
            __m128 w = i + 1 < kSumBlock ? _mm_loadu_ps(last.data()) : load_point_sse2(last);
            _MM_TRANSPOSE4_PS(x, y, z, w);  // the x, y, z of the four blocks' points
            const __m128 dx = _mm_sub_ps(x, ox), dy = _mm_sub_ps(y, oy), dz = _mm_sub_ps(z, oz);
            sum[0] = _mm_add_ps(sum[0], _mm_mul_ps(dx, dx));
            sum[1] = _mm_add_ps(sum[1], _mm_mul_ps(dx, dy));
            sum[2] = _mm_add_ps(sum[2], _mm_mul_ps(dx, dz));
            sum[3] = _mm_add_ps(sum[3], _mm_mul_ps(dy, dy));
            sum[4] = _mm_add_ps(sum[4], _mm_mul_ps(dy, dz));
            sum[5] = _mm_add_ps(sum[5], _mm_mul_ps(dz, dz));
        }
        for (int k = 0; k < 6; ++k) {
            float lanes[4];
            _mm_storeu_ps(lanes, sum[k]);
            for (int b = 0; b < 4; ++b) out[b][k] = lanes[b];
        }
    }
#endif

    BlockedSum<6> sums_;
};

}  // namespace cloud
