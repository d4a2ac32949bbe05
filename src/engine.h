// Internal interface of the reconstruction engine. The whole state of one
// reconstruction lives in recon_state; the exported recon_init, do_recon and
// recon_free work on one module-wide instance of it.
#ifndef LUMATRA_ENGINE_H
#define LUMATRA_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "fft_cache.h"
#include "grid.h"

namespace lumatra {

// Grid geometry derived from the records, before anything is allocated.
struct grid_geometry {
    int32_t pdim = 0;      // padded projection length, a power of two
    double grid_size = 0;  // D1/MaxPixSiz - 1, before truncation
    int32_t M = 0;         // side of the Fourier grid, a power of two
    int32_t M02 = 0;       // half the image side
    int32_t M0 = 0;        // image side, 2*M02 + 1
    float sampl = 0;       // effective oversampling ratio M/M0
    float L = 0;           // kernel width in grid cells
    float scale = 0;       // grid cells per projection frequency index
};

// Derives the geometry. Returns null when the input lies inside the design,
// else a message (for standard error) saying what is wrong with it; `msg`
// holds the text.
const char *derive_geometry(const grid_struct *GP, const sg_struct *SGP,
                            grid_geometry *geo, char *msg, std::size_t msg_len);

struct recon_state {
    bool ready = false;

    int32_t n_ang = 0;
    int32_t n_det = 0;
    int32_t pdim = 0;
    int32_t M = 0;
    int32_t M02 = 0;
    int32_t M0 = 0;
    float sampl = 0;
    float L = 0;
    float scale = 0;
    float X0 = 0;
    float Y0 = 0;
    int32_t flag = 0;
    int32_t ltbl = 0;

    float *SINE = nullptr;        // [n_ang]
    float *COSE = nullptr;        // [n_ang]
    complex *cproj = nullptr;     // [pdim]
    complex *filphase = nullptr;  // [pdim/2]
    complex **H = nullptr;        // M x M, row pointers over one block
    float *wtbl = nullptr;        // [ltbl+1]
    float *winv = nullptr;        // [M0]
    float *work = nullptr;        // [work_len]
    int32_t work_len = 0;

    // Where the projection and grid transforms are planned and run.
    fft1_cache *fft1 = &module_fft1;
    fft2_cache *fft2 = &module_fft2;
};

// The instance behind the exported engine functions.
extern recon_state module_state;

void recon_setup(recon_state *st, grid_struct *GP, const sg_struct *SGP, int32_t *imgsiz);
// The whole reconstruction: the three phases below, in order, with the
// diagnostic lines. T1 and T2 are the images' row-pointer arrays.
void recon_run(recon_state *st, float **G1, float **G2, float **T1, float **T2);
// Phase 1: clears the grid and spreads every filtered projection pair on it.
void recon_grid(recon_state *st, float **G1, float **G2);
// Phase 2: the grid's two-dimensional transform.
void recon_transform(recon_state *st);
// Phase 3: the deapodised centre of the grid becomes the two images.
void recon_extract(const recon_state *st, float **T1, float **T2);
void recon_release(recon_state *st);

// A lookup index into wtbl: distance times table spacing, rounded, at most
// ltbl. The bound comes before the conversion, so that the rounding corner
// cases of long tables (an index of ltbl+1), an index beyond the range of an
// int and a NaN all read the edge entry instead of past the table.
inline int32_t table_index(float distance_times_spacing, int32_t ltbl) {
    const double idx = double(distance_times_spacing) + 0.5;
    return idx < double(ltbl) ? int32_t(idx) : ltbl;
}

// The even Legendre series sum_m coefs[m] P_2m(x) up to degree n.
double legendre(int32_t n, const float *coefs, double x);

}  // namespace lumatra

#endif
