// Writes the inputs of the GDL host test and what the native C path makes of
// them. For every case <dir>/<name>.case holds, in little-endian order:
//   5 int32   n_ang, n_det, geom, ltbl, M0 (from recon_init)
//   7 float   center, C, sampl, R, MaxPixSiz, X0, Y0 (sampl as given, not
//             as recon_init replaces it)
//   16 bytes  the filter name given, NUL-padded
//   16 bytes  the same text after get_filter (which rewrites unknown names)
//   n_ang floats of angles, two sinograms of n_ang x n_det floats, and two
//   images of M0 x M0 floats (row after row).
// <dir>/fftw.wisdom holds the FFTW plans the C path ran, for the GDL session
// to use the same ones (see gdl_wisdom.c).
// Of the library, only the public C interface is used.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fftw3.h>

#include "grid.h"

namespace {

struct Case {
    const char *name;
    int32_t n_ang, n_det, geom, ltbl;
    float center, C, sampl, R, MaxPixSiz, X0, Y0;
    const char *filter;
};

// Listed angles with an off-centre axis and a shifted centre; half a turn
// with pixels of two elements; a full turn with the alias name of the ramp
// filter and a smaller region.
const Case kCases[] = {
    {"listed", 60, 50, 0, 300, 24.7f, 5.0f, 1.3f, 1.0f, 1.0f, 0.05f, -0.03f, "hann"},
    {"half_turn", 45, 100, 1, 256, 50.2f, 7.0f, 1.25f, 1.0f, 2.0f, 0.0f, 0.0f, "shepp"},
    {"full_turn", 72, 64, 2, 512, 31.5f, 4.2f, 2.0f, 0.9f, 1.0f, 0.0f, 0.0f, "ramlak"},
};

// Projections of a few Gaussian blobs plus a little deterministic noise, so
// that every parameter, and each of the two slices, shows in the images.
std::vector<float> sinogram(const Case &c, const std::vector<float> &theta_deg, uint32_t seed) {
    struct Blob {
        double x, y, s, a;
    };
    const Blob blobs[] = {{0.2, -0.1, 0.08, 1.0}, {-0.25, 0.15, 0.05, 0.7}, {0.05, 0.3, 0.12, 0.4}};
    std::vector<float> s(std::size_t(c.n_ang) * c.n_det);
    uint32_t x = seed;
    for (int32_t n = 0; n < c.n_ang; n++) {
        const double th = theta_deg[n] * 3.14159265358979 / 180.0;
        for (int32_t j = 0; j < c.n_det; j++) {
            const double t = (j - double(c.center)) / c.n_det;
            double v = 0;
            for (const Blob &b : blobs) {
                const double bx = seed & 1 ? b.y : b.x, by = seed & 1 ? -b.x : b.y;
                const double d = t - (bx * std::cos(th) + by * std::sin(th));
                v += b.a * std::exp(-d * d / (2 * b.s * b.s));
            }
            x = x * 1664525u + 1013904223u;
            s[std::size_t(n) * c.n_det + j] = float(v + 0.01 * ((x >> 8) / 16777216.0 - 0.5));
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
    // The angles the reconstruction uses: listed ones for geom 0; for the
    // equal-step geometries the listed values are NaN, which must never be
    // read (a NaN angle would spoil every pixel).
    std::vector<float> listed(c.n_ang), used(c.n_ang);
    for (int32_t n = 0; n < c.n_ang; n++) {
        if (c.geom == 0) {
            listed[n] = used[n] = float(n * 180.0 / c.n_ang + 0.7 * std::sin(n));
        } else {
            listed[n] = NAN;
            used[n] = float(n * (c.geom == 1 ? 180.0 : 360.0) / c.n_ang);
        }
    }
    const std::vector<float> s1 = sinogram(c, used, 7), s2 = sinogram(c, used, 12);

    sg_struct sg;
    grid_struct gp;
    std::memset(&sg, 0, sizeof sg);
    std::memset(&gp, 0, sizeof gp);
    sg.n_ang = c.n_ang;
    sg.n_det = c.n_det;
    sg.geom = c.geom;
    sg.angles = listed.data();
    sg.center = c.center;
    get_pswf(c.C, &gp.pswf);
    char fname[16] = {0};
    std::strncpy(fname, c.filter, sizeof fname - 1);
    char scratch[16];  // get_filter may write over it
    std::memcpy(scratch, fname, sizeof scratch);
    gp.filter = get_filter(scratch);
    gp.sampl = c.sampl;
    gp.R = c.R;
    gp.MaxPixSiz = c.MaxPixSiz;
    gp.X0 = c.X0;
    gp.Y0 = c.Y0;
    gp.ltbl = c.ltbl;
    int32_t M0 = 0;
    recon_init(&gp, &sg, &M0);

    std::vector<float> i1(std::size_t(M0) * M0), i2(i1.size());
    std::vector<float *> g1(c.n_ang), g2(c.n_ang), t1(M0), t2(M0);
    for (int32_t n = 0; n < c.n_ang; n++) {
        g1[n] = const_cast<float *>(&s1[std::size_t(n) * c.n_det]);
        g2[n] = const_cast<float *>(&s2[std::size_t(n) * c.n_det]);
    }
    for (int32_t r = 0; r < M0; r++) {
        t1[r] = &i1[std::size_t(r) * M0];
        t2[r] = &i2[std::size_t(r) * M0];
    }
    float **T1 = t1.data(), **T2 = t2.data();
    do_recon(g1.data(), g2.data(), &T1, &T2);
    recon_free();
    for (std::size_t k = 0; k < i1.size(); k++)
        if (!std::isfinite(i1[k]) || !std::isfinite(i2[k])) {
            std::fprintf(stderr, "gdl_fixture: case %s: the C path gives a non-finite pixel\n",
                         c.name);
            return false;
        }

    const std::string path = dir + "/" + c.name + ".case";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    const int32_t ints[5] = {c.n_ang, c.n_det, c.geom, c.ltbl, M0};
    const float reals[7] = {c.center, c.C, c.sampl, c.R, c.MaxPixSiz, c.X0, c.Y0};
    bool ok = put(f, ints, 5, 4) && put(f, reals, 7, 4) && put(f, fname, sizeof fname, 1) &&
              put(f, scratch, sizeof scratch, 1) &&
              put(f, listed) && put(f, s1) && put(f, s2) && put(f, i1) && put(f, i2);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "gdl_fixture: cannot write %s\n", path.c_str());
    std::printf("gdl_fixture: case %s: M0=%d\n", c.name, M0);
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
    if (!fftwf_export_wisdom_to_filename(wisdom.c_str())) {
        std::fprintf(stderr, "gdl_fixture: cannot write %s\n", wisdom.c_str());
        return 1;
    }
    return 0;
}
