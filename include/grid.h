/*
 * Lumatra: direct Fourier reconstruction of parallel-beam slices by gridding.
 *
 * Chief header of libLumatraIDL.so. It compiles as C and as C++ and is all a
 * native caller needs: the parameter records, the diagnostic switch and the
 * exported functions.
 *
 * Note for C callers: the element type of the complex arrays is called
 * `complex`, so do not include <complex.h> (which defines `complex` as a
 * macro) in the same translation unit.
 *
 * Every integer that crosses this interface is 32 bits wide.
 */
#ifndef LUMATRA_GRID_H
#define LUMATRA_GRID_H

#include <stdint.h>

#include "export.h"
#include "fft.h"
#include "filters.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One single-precision complex value; an array of them is an array of
 * interleaved (real, imaginary) float pairs, the layout of fftwf_complex. */
typedef struct {
    float r;
    float i;
} complex;

/* Sinogram geometry. */
typedef struct SG_STRUCT {
    int32_t n_ang;  /* projection angles: rows of each sinogram */
    int32_t n_det;  /* detector elements: floats per sinogram row */
    int32_t geom;   /* 0: angles listed in `angles`; 1: n_ang equal steps over
                       180 degrees from 0; 2: the same over 360 degrees */
    float *angles;  /* n_ang angles in degrees (read only when geom is 0,
                       and only during set-up) */
    float center;   /* rotation axis, in detector elements from element 0 */
} sg_struct;

/* One prolate spheroidal kernel of order zero as an even Legendre series. */
typedef struct PSWF_STRUCT {
    float C;          /* bandwidth parameter; the catalogue's key */
    int32_t nt;       /* highest (even) Legendre degree, at most 28 */
    float lmbda;      /* eigenvalue, used to normalise the deapodisation */
    float coefs[15];  /* coefs[m] multiplies P_2m, m = 0 .. nt/2 */
} pswf_struct;

/* Gridding parameters. */
typedef struct GRID_STRUCT {
    pswf_struct *pswf;     /* the kernel, normally an entry of pswf_db */
    float sampl;           /* requested oversampling ratio; set-up replaces
                              it with the ratio actually used, M/M0 */
    float MaxPixSiz;       /* largest pixel size, in detector elements */
    float R;               /* diameter of the region, in detector lengths */
    float X0;              /* centre shift, in units of half the padded */
    float Y0;              /*   projection length (see README) */
    char fname[16];        /* label shown by the verbose set-up dump only */
    float (*filter)(float);/* filter response at normalised frequency */
    int32_t ltbl;          /* intervals of the kernel lookup table */
} grid_struct;

/* Nonzero switches on the engine's diagnostic output on standard output. */
LUMATRA_API extern int32_t verbose;

/* Numeric arrays. Matrices are row-pointer arrays over one contiguous block;
 * on failure a message goes to standard error and the result is null. */
LUMATRA_API float *malloc_vector_f(int32_t n);
LUMATRA_API complex *malloc_vector_c(int32_t n);
LUMATRA_API float **malloc_matrix_f(int32_t nr, int32_t nc);
LUMATRA_API complex **malloc_matrix_c(int32_t nr, int32_t nc);
LUMATRA_API void rel_sgram(float **S);

/* Kernel catalogue: five kernels, looked up by bandwidth (within 0.01). */
LUMATRA_API extern pswf_struct pswf_db[5];
LUMATRA_API void get_pswf(float C, pswf_struct **P);

/* Engine. recon_init derives geometry and tables and writes the image side
 * M0 to *imgsiz; do_recon turns two sinograms (n_ang row pointers each) into
 * two M0 x M0 images (*S1, *S2 are their row-pointer arrays); recon_free
 * releases the working arrays. */
LUMATRA_API void recon_init(grid_struct *GP, sg_struct *SGP, int32_t *imgsiz);
LUMATRA_API void do_recon(float **G1, float **G2, float ***S1, float ***S2);
LUMATRA_API void recon_free(void);

/* Host entry points (argc/argv of argument addresses). */
LUMATRA_API void recon_init_IDL(int32_t argc, char *argv[]);
LUMATRA_API void do_recon_IDL(int32_t argc, char *argv[]);

#ifdef __cplusplus
}
#endif

#endif /* LUMATRA_GRID_H */
