// Writes the inputs of the lumatra_recon wrapper's GDL test and what the C
// interface lumatra.h makes of them, in the faithful mode. For every case
// <dir>/<name>.vol holds, in little-endian order:
//   6 int32   n_det, n_ang, n_slices, angle layout (0 listed, 1 half, 2 full
//             turn), integral (1: the sinograms are whole numbers 0..255, for
//             the type conversions), side
//   3 double  center, kernel C, sampl (0 = the default)
//   16 bytes  the filter name, NUL-padded ("" = the default)
//   n_ang doubles of angles (layout 0 only), the sinograms
//   [n_slices][n_ang][n_det] floats and the slices [n_slices][side][side].
// <dir>/fftw.wisdom holds the FFTW plans used, for the GDL session to use the
// same ones (gdl_wisdom.c): measured afresh, FFTW may pick other algorithms
// and change the last bits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lumatra.h"

namespace {

struct Case {
    const char *name;
    int32_t n_det, n_ang, n_slices, layout, integral;
    double center, C, sampl;
    const char *filter;
};

// Listed angles, an off-centre axis and an odd count (the last slice without
// a partner); equal steps over half a turn with the defaults; a full turn
// with the ramp filter's alias; whole-number data and an integral axis for
// the conversions; and a 16-slice volume for the thread counts.
const Case kCases[] = {
    {"listed", 50, 60, 3, 0, 0, 24.7, 5.0, 1.3, "hann"},
    {"half_turn", 100, 45, 4, 1, 0, 50.2, 0.0, 0.0, ""},
    {"full_turn", 64, 72, 2, 2, 0, 31.5, 4.2, 2.0, "ramlak"},
    {"integral", 64, 90, 2, 1, 1, 32.0, 6.0, 0.0, "shepp"},
    {"volume16", 64, 90, 16, 1, 0, 31.25, 7.0, 0.0, "hamming"},
};

// Projections of Gaussian blobs that move from slice to slice, plus a little
// deterministic noise, so that every parameter and every slice shows.
std::vector<float> sinograms(const Case &c, const std::vector<double> &theta_deg) {
    struct Blob {
        double x, y, s, a;
    };
    const Blob blobs[] = {{0.2, -0.1, 0.08, 1.0}, {-0.25, 0.15, 0.05, 0.7}, {0.05, 0.3, 0.12, 0.4}};
    const std::size_t per = std::size_t(c.n_ang) * c.n_det;
    std::vector<float> s(per * c.n_slices);
    uint32_t x = 12345;
    for (int32_t k = 0; k < c.n_slices; k++)
        for (int32_t n = 0; n < c.n_ang; n++) {
            const double th = theta_deg[n] * 3.14159265358979 / 180.0;
            for (int32_t j = 0; j < c.n_det; j++) {
                const double t = (j - c.center) / c.n_det;
                double v = 0;
                for (const Blob &b : blobs) {
                    const double bx = b.x + 0.02 * k, by = b.y - 0.01 * k;
                    const double d = t - (bx * std::cos(th) + by * std::sin(th));
                    v += b.a * std::exp(-d * d / (2 * b.s * b.s));
                }
                x = x * 1664525u + 1013904223u;
                v += 0.01 * ((x >> 8) / 16777216.0 - 0.5);
                s[k * per + std::size_t(n) * c.n_det + j] =
                    c.integral ? float(std::floor(std::fmax(0.0, std::fmin(255.0, 120.0 * v)))) : float(v);
            }
        }
    return s;
}

bool put(std::FILE *f, const void *data, std::size_t count, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::size_t i = 0; i < count; i++)
        for (std::size_t b = size; b-- > 0;)
            if (std::fputc(p[i * size + b], f) == EOF) return false;
    return true;
#else
    return std::fwrite(p, size, count, f) == count;
#endif
}

template <typename T>
bool put(std::FILE *f, const std::vector<T> &v) {
    return put(f, v.data(), v.size(), sizeof(T));
}

bool write_case(const std::string &dir, const Case &c) {
    std::vector<double> listed, used(std::size_t(c.n_ang));
    for (int32_t n = 0; n < c.n_ang; n++)
        used[n] = c.layout == 0 ? n * 180.0 / c.n_ang + 0.7 * std::sin(n)
                                : n * (c.layout == 1 ? 180.0 : 360.0) / c.n_ang;
    if (c.layout == 0) listed = used;
    const std::vector<float> sino = sinograms(c, used);

    lumatra_params p;
    lumatra_params_default(&p);
    p.mode = LUMATRA_MODE_FAITHFUL;
    p.n_det = c.n_det;
    p.n_ang = c.n_ang;
    p.angle_layout = c.layout;
    p.angles = c.layout == 0 ? listed.data() : nullptr;
    p.center = c.center;
    p.kernel_c = c.C;
    p.sampl = c.sampl;
    std::strncpy(p.filter, c.filter, sizeof p.filter - 1);
    p.threads = 2;
    lumatra_plan *plan = nullptr;
    lumatra_error err{};
    if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
        std::fprintf(stderr, "wrapper_fixture: case %s: %s\n", c.name, err.message);
        return false;
    }
    const int32_t side = lumatra_plan_image_side(plan);
    std::vector<float> slices(std::size_t(side) * side * c.n_slices);
    const int32_t rc = lumatra_reconstruct(plan, sino.data(), c.n_slices, slices.data(), nullptr,
                                           nullptr, &err);
    lumatra_plan_destroy(plan);
    if (rc != LUMATRA_OK) {
        std::fprintf(stderr, "wrapper_fixture: case %s: %s\n", c.name, err.message);
        return false;
    }

    const std::string path = dir + "/" + c.name + ".vol";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    const int32_t ints[6] = {c.n_det, c.n_ang, c.n_slices, c.layout, c.integral, side};
    const double reals[3] = {c.center, c.C, c.sampl};
    char fname[16] = {0};
    std::strncpy(fname, c.filter, sizeof fname - 1);
    bool ok = put(f, ints, 6, 4) && put(f, reals, 3, 8) && put(f, fname, sizeof fname, 1) &&
              put(f, listed) && put(f, sino) && put(f, slices);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "wrapper_fixture: cannot write %s\n", path.c_str());
    std::printf("wrapper_fixture: case %s: %d slices of side %d\n", c.name, c.n_slices, side);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    for (const Case &c : kCases)
        if (!write_case(argv[1], c)) return 1;
    const std::string wisdom = std::string(argv[1]) + "/fftw.wisdom";
    lumatra_error err{};
    if (lumatra_wisdom_export(wisdom.c_str(), &err) != LUMATRA_OK) {
        std::fprintf(stderr, "wrapper_fixture: %s\n", err.message);
        return 1;
    }
    return 0;
}
