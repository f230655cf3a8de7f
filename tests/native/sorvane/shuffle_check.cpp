// Prints the shuffled index lists of the parameter estimate's sampler for
// each "n seed" pair given on the command line.
#include <cstdio>
#include <cstdlib>

#include "sorvane/parameter_estimate.h"

int main(int argc, char** argv) {
    for (int a = 1; a + 1 < argc; a += 2) {
        const auto n = std::strtoull(argv[a], nullptr, 10);
        const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[a + 1], nullptr, 10));
        for (std::size_t v : sorvane::shuffled_sample(n, n, seed)) std::printf("%zu ", v);
        std::printf("\n");
    }
    return 0;
}
