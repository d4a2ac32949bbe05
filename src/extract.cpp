// Phase 3: the deapodised centre of the transformed grid becomes the two
// slices, the real parts slice one and the imaginary parts slice two.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "pair.h"

namespace lumatra {

namespace {

// Pixels k0 .. k0+n-1 of one image row from n consecutive grid cells; says
// whether all are finite. Branch-free, so that it vectorises: a NaN fails
// the compare as an infinity does.
inline bool extract_run(const complex *__restrict h, const float *__restrict winv, float corrn_u,
                        float *__restrict t1, float *__restrict t2, int32_t n) {
    int32_t finite = 1;
    if (t2) {
        for (int32_t k = 0; k < n; k++) {
            const float corrn = corrn_u * winv[k];
            const float a = corrn * h[k].r, b = corrn * h[k].i;
            t1[k] = a;
            t2[k] = b;
            finite &= int32_t(std::fabs(a) <= FLT_MAX) & int32_t(std::fabs(b) <= FLT_MAX);
        }
    } else {
        for (int32_t k = 0; k < n; k++) {
            const float a = (corrn_u * winv[k]) * h[k].r;
            t1[k] = a;
            finite &= int32_t(std::fabs(a) <= FLT_MAX);
        }
    }
    return finite != 0;
}

}  // namespace

bool recon_extract(const recon_state *st, const workspace *ws, float *const *T1,
                   float *const *T2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const int32_t M = g.M, M0 = g.M0, c = g.centre;
    complex *const *H = ws->H.data();
    // The rotation axis comes from grid cell (0, 0): rows and columns are
    // taken cyclically from M - centre onwards.
    auto cyclic = [M, c](int32_t k) { return int32_t((int64_t(k) - c + M) % M); };
    const float *winv = st->tab.winv.data();
    // An image row is at most two runs of grid cells: from column cyclic(0)
    // up to the grid's edge, then from column 0.
    const int32_t v0 = cyclic(0);
    const int32_t n1 = M - v0 < M0 ? M - v0 : M0;
    int32_t bad = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 16) reduction(| : bad) if (threads > 1)
    for (int32_t j = 0; j < M0; j++) {
        const complex *hrow = H[cyclic(j)];
        const float corrn_u = winv[j];
        float *t1 = T1[j];
        float *t2 = T2 ? T2[j] : nullptr;
        bool finite = extract_run(hrow + v0, winv, corrn_u, t1, t2, n1);
        if (n1 < M0)
            finite &= extract_run(hrow, winv + n1, corrn_u, t1 + n1, t2 ? t2 + n1 : nullptr,
                                  M0 - n1);
        bad |= !finite;
    }
    return !bad;
}

}  // namespace lumatra
