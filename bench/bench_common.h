// What the benchmarks share: the volume they reconstruct and where they keep
// their FFTW wisdom.
#ifndef LUMATRA_BENCH_COMMON_H
#define LUMATRA_BENCH_COMMON_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumatra_bench {

// Row `a` of slice `k` of the benchmarks' volume: a uniform disc off the
// axis and a smaller denser one, moving and growing from slice to slice, so
// that every slice (and both halves of each packed pair) carries different
// content. Exact line integrals, n_ang equal steps over 180 degrees.
inline void volume_row(float *row, int32_t k, int32_t a, int32_t n_ang, int32_t n_det,
                       float center) {
    const double theta = 3.141592653589793 * a / n_ang;
    const double c = std::cos(theta), sn = std::sin(theta);
    const double r1 = (0.30 + 0.002 * k) * n_det, x1 = 0.03 * n_det, y1 = -0.02 * n_det;
    const double r2 = 0.08 * n_det;
    const double x2 = (0.15 + 0.003 * k) * n_det, y2 = (-0.10 + 0.002 * k) * n_det;
    const double s1 = center + x1 * c + y1 * sn, s2 = center + x2 * c + y2 * sn;
    for (int32_t j = 0; j < n_det; j++) {
        double v = 0;
        const double d1 = j - s1, d2 = j - s2;
        if (d1 * d1 < r1 * r1) v += 2.0 * std::sqrt(r1 * r1 - d1 * d1);
        if (d2 * d2 < r2 * r2) v += 6.0 * std::sqrt(r2 * r2 - d2 * d2);
        row[j] = float(v);
    }
}

// The default wisdom file of a benchmark: `name`-USER.wisdom in the system's
// temporary folder (TMPDIR, else the platform's own).
inline std::string default_wisdom(const char *name) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = ".";
    const char *user = std::getenv("USER");
    return (dir / (std::string(name) + "-" + (user && *user ? user : "user") + ".wisdom")).string();
}

}  // namespace lumatra_bench

#endif
