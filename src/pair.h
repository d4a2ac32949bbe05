// A reconstruction state and its stages: one pair of sinograms into one
// pair of slices (engine.cpp, spread.cpp, spread_accurate.cpp,
// transform.cpp, extract.cpp).
#ifndef LUMATRA_PAIR_H
#define LUMATRA_PAIR_H

#include <cstdint>

#include "fft_plans.h"
#include "grid.h"
#include "lumatra.h"
#include "setup.h"
#include "workspace.h"

namespace lumatra {

struct mode_stages;

struct recon_state {
    bool ready = false;
    int32_t mode = LUMATRA_MODE_FAITHFUL;
    const mode_stages *stages = nullptr;  // the mode's operations (modes.h), chosen at set-up
    grid_geometry geo;
    recon_tables tab;
    const fft_plans *fft = nullptr;  // made for geo.pdim and geo.M by the face that owns them
};

// Set-up: geometry and tables. On failure the state is empty. The FFT plans
// are the caller's (a plan makes its own; the legacy face keeps them for the
// life of the process, as its adapter did).
int32_t recon_setup(recon_state *st, const engine_request &rq, lumatra_error *err);
void recon_release(recon_state *st);

// The stages of one pair, each split over `threads` threads with the same
// bits at any count. G1/G2: n_ang rows of n_det floats (G2 may be null for
// zeros); T1/T2: M0 rows of M0 floats (T2 may be null).
void recon_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, int32_t threads);
void recon_spread(const recon_state *st, workspace *ws, int32_t threads);
// The accurate mode's spreading leaves every grid row transformed; the
// transform then does the columns only.
void recon_transform(const recon_state *st, workspace *ws, int32_t threads);
// The extraction returns whether every pixel it wrote is finite.
bool recon_extract(const recon_state *st, const workspace *ws, float *const *T1,
                   float *const *T2, int32_t threads);
// The accurate mode's Phase 1: padded linear filtering, the window round the
// axis, its transform, and cyclic spreading with an interpolated kernel.
void recon_grid_accurate(const recon_state *st, workspace *ws, const float *const *G1,
                         const float *const *G2, int32_t threads);
// Its two halves: the filtered, windowed spectra of every angle, then their
// spreading on the grid.
void accurate_spectra(const recon_state *st, workspace *ws, const float *const *G1,
                      const float *const *G2, int32_t threads);
void accurate_spread(const recon_state *st, workspace *ws, int32_t threads);
// The cells one thread of accurate_spread keeps in the workspace (a task's
// rows and the sums round the zero frequency) on a grid of side M.
double accurate_spread_cells(int32_t M, int32_t threads);
// Phase 1 as the legacy face knows it: spectra, then spreading.
void recon_grid(const recon_state *st, workspace *ws, const float *const *G1,
                const float *const *G2, int32_t threads);

// Checks the sinograms (finite values) and the slices (finite pixels).
int32_t check_sinogram(const recon_state *st, const float *const *G, int32_t which,
                       lumatra_error *err);
int32_t check_slices(const recon_state *st, const float *const *T1, const float *const *T2,
                     lumatra_error *err);

// One pair, whole: the four stages and the check of the result. The caller
// has checked the sinograms (check_sinogram), once.
int32_t recon_pair(const recon_state *st, workspace *ws, const float *const *G1,
                   const float *const *G2, float *const *T1, float *const *T2, int32_t threads,
                   lumatra_error *err);

}  // namespace lumatra

#endif
