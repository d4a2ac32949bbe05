/* A native C caller: the chief header must compile as C, and the shared
 * object's C interface must carry a reconstruction from records to images. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "grid.h"

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,    \
                    __LINE__, #cond);                                 \
            return 1;                                                 \
        }                                                             \
    } while (0)

int main(void) {
    sg_struct sg;
    grid_struct gp;
    char name[16] = "ramlak";
    int32_t M0 = 0, n, j;
    float **s1, **s2, **img1, **img2;

    CHECK(sizeof(complex) == 2 * sizeof(float));
    CHECK(sizeof(int32_t) == 4 && sizeof(sg.n_ang) == 4 && sizeof(gp.ltbl) == 4);

    memset(&sg, 0, sizeof sg);
    memset(&gp, 0, sizeof gp);
    sg.n_ang = 90;
    sg.n_det = 64;
    sg.geom = 1;
    sg.center = 32.0f;
    get_pswf(6.0f, &gp.pswf);
    CHECK(gp.pswf == &pswf_db[3]);
    gp.filter = get_filter(name);
    CHECK(gp.filter == ramp && strcmp(name, "ramlak") == 0);
    gp.sampl = 1.25f;
    gp.R = 1.0f;
    gp.MaxPixSiz = 1.0f;
    gp.ltbl = 256;

    recon_init(&gp, &sg, &M0);
    CHECK(M0 % 2 == 1 && M0 > 0);
    CHECK(gp.sampl == (float)(128.0 / M0)); /* M is 128 here */

    /* A point object at the rotation axis: every projection peaks at the
     * centre element, and the slice peaks at the image centre. */
    s1 = malloc_matrix_f(sg.n_ang, sg.n_det);
    s2 = malloc_matrix_f(sg.n_ang, sg.n_det);
    img1 = malloc_matrix_f(M0, M0);
    img2 = malloc_matrix_f(M0, M0);
    CHECK(s1 && s2 && img1 && img2);
    for (n = 0; n < sg.n_ang; n++)
        for (j = 0; j < sg.n_det; j++) {
            s1[n][j] = j == 32 ? 1.0f : 0.0f;
            s2[n][j] = 0.0f;
        }
    do_recon(s1, s2, &img1, &img2);
    recon_free();
    {
        int32_t c = M0 / 2, r, k, br = 0, bk = 0;
        float leak = 0.0f;
        for (r = 0; r < M0; r++)
            for (k = 0; k < M0; k++) {
                if (fabsf(img2[r][k]) > leak) leak = fabsf(img2[r][k]);
                if (img1[r][k] > img1[br][bk]) {
                    br = r;
                    bk = k;
                }
            }
        CHECK(br == c && bk == c);
        /* The empty second sinogram stays empty up to rounding. */
        CHECK(leak < 1e-5f * img1[c][c]);
        printf("C caller: M0=%d, peak %g at the centre\n", M0, img1[c][c]);
    }
    rel_sgram(s1);
    rel_sgram(s2);
    rel_sgram(img1);
    rel_sgram(img2);
    return 0;
}
