// Drives the blocked sums for the tests. stdin holds raw float32 terms.
//   sum      FloatSum of all terms, then the plain running sum
//   each     BlockedSum<1> of all terms handed to add_each in runs of
//            1, 2, ..., 10, 700, 1, 2, ... terms
//   lanes    BlockedSum<3> over rows of three terms, then PointSum::mean of
//            the rows added one by one, then the same handed to add_each in
//            the runs of "each"
//   scatter  Scatter of the offsets of rows of three terms from the first
//            row: added one by one, then with one add_run, then with add_run
//            in runs of 1024, 1, 2047, 256, 3000, 7, ... rows (the xx, xy,
//            xz, yy, yz, zz sums of each)
// Every value is printed as its bit pattern in hex.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/blocked_sum.h"
#include "common/point_sum.h"
#include "common/scatter.h"

namespace {

std::vector<float> read_terms() {
    std::vector<float> terms;
    float buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, sizeof(float), 4096, stdin)) > 0)
        terms.insert(terms.end(), buf, buf + got);
    return terms;
}

void print_bits(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::printf("%08x\n", static_cast<unsigned>(bits));
}

// Runs of 1 to 10 terms (a tree leaf's hits), then one of 700, over again.
std::size_t run_length(std::size_t run) { return run % 11 == 10 ? 700 : run % 11 + 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string cmd = argv[1];
    const std::vector<float> terms = read_terms();
    if (cmd == "sum") {
        cloud::FloatSum blocked;
        float plain = 0.0f;
        for (float t : terms) {
            blocked.add(t);
            plain = plain + t;
        }
        print_bits(blocked.total());
        print_bits(plain);
        return 0;
    }
    if (cmd == "each") {
        cloud::BlockedSum<1> sum;
        std::size_t at = 0;
        for (std::size_t run = 0; at < terms.size(); ++run) {
            const std::size_t n = std::min(run_length(run), terms.size() - at);
            sum.add_each(n, [&](std::size_t i, float (&t)[1]) { t[0] = terms[at + i]; });
            at += n;
        }
        float out[1];
        sum.total(out);
        print_bits(out[0]);
        return 0;
    }
    if (cmd == "lanes") {
        if (terms.size() % 3 != 0) return 2;
        cloud::BlockedSum<3> sums;
        cloud::PointSum points;
        for (std::size_t i = 0; i < terms.size(); i += 3) {
            sums.add({terms[i], terms[i + 1], terms[i + 2]});
            points.add({terms[i], terms[i + 1], terms[i + 2]});
        }
        const std::size_t rows = terms.size() / 3;
        cloud::PointSum runs;
        std::size_t at = 0;
        for (std::size_t run = 0; at < rows; ++run) {
            const std::size_t n = std::min(run_length(run), rows - at);
            runs.add_each(n, [&](std::size_t i) {
                const float* t = &terms[3 * (at + i)];
                return cloud::Point3{t[0], t[1], t[2]};
            });
            at += n;
        }
        float out[3];
        sums.total(out);
        for (float v : out) print_bits(v);
        for (float v : points.mean(rows)) print_bits(v);
        for (float v : runs.mean(rows)) print_bits(v);
        return 0;
    }
    if (cmd == "scatter") {
        if (terms.size() % 3 != 0 || terms.empty()) return 2;
        std::vector<cloud::Point3> rows(terms.size() / 3);
        std::memcpy(rows.data(), terms.data(), terms.size() * sizeof(float));
        const cloud::Point3 origin = rows[0];
        cloud::Scatter single, whole, runs;
        for (const cloud::Point3& p : rows) single.add(p, origin);
        whole.add_run(rows.data(), rows.size(), origin);
        // Runs that start on block boundaries and off them.
        constexpr std::size_t kRuns[] = {1024, 1, 2047, 256, 3000, 7};
        for (std::size_t at = 0, run = 0; at < rows.size(); ++run) {
            const std::size_t n = std::min(kRuns[run % 6], rows.size() - at);
            runs.add_run(rows.data() + at, n, origin);
            at += n;
        }
        for (const cloud::Scatter* s : {&single, &whole, &runs}) {
            const Eigen::Matrix3f m = s->matrix();
            for (float v : {m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2)}) print_bits(v);
        }
        return 0;
    }
    return 2;
}
