// Phase 3: the deapodised centre of the transformed grid becomes the two
// slices, the real parts slice one and the imaginary parts slice two.
#include "engine.h"

namespace lumatra {

void recon_extract(const recon_state *st, const workspace *ws, float *const *T1,
                   float *const *T2, int32_t threads) {
    const grid_geometry &g = st->geo;
    const int32_t M = g.M, M0 = g.M0, c = g.centre;
    complex *const *H = ws->H.data();
    // The rotation axis comes from grid cell (0, 0): rows and columns are
    // taken cyclically from M - centre onwards.
    auto cyclic = [M, c](int32_t k) { return int32_t((int64_t(k) - c + M) % M); };
    const float *winv = st->tab.winv.data();
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int32_t j = 0; j < M0; j++) {
        const complex *hrow = H[cyclic(j)];
        const float corrn_u = winv[j];
        float *t1 = T1[j];
        float *t2 = T2 ? T2[j] : nullptr;
        int32_t iv = cyclic(0);
        for (int32_t k = 0; k < M0; k++) {
            const float corrn = corrn_u * winv[k];
            t1[k] = corrn * hrow[iv].r;
            if (t2) t2[k] = corrn * hrow[iv].i;
            if (++iv == M) iv = 0;
        }
    }
}

}  // namespace lumatra
