/* One process of the wisdom test: reconstructs a fixed pair with measured
 * planning, through lumatra.h ("api") or through grid.h ("legacy", whose
 * wisdom comes from LUMATRA_WISDOM), and writes the two slices' raw floats. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "grid.h"
#include "lumatra.h"

/* Enumerators are constant expressions in C, which the size of the static array in main requires;
   a const int would not do. */
enum { n_ang = 60, n_det = 200 };

static void sinograms(float *s) {
    for (int k = 0; k < 2; k++)
        for (int a = 0; a < n_ang; a++)
            for (int m = 0; m < n_det; m++) {
                /* Distance from the peak, which sits at detector 100 in slice 0 and at 120 in
                   slice 1, so swapped slices would differ. */
                const int d = m - n_det / 2 - 20 * k;
                /* Order is slice, angle, detector. The last index is (1 * 60 + 59) * 200 + 199 =
                   23999, the end of the array. */
                s[(k * n_ang + a) * n_det + m] = (float)(1.0 / (1.0 + 0.01 * d * d)) + 0.001f * a;
            }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: wisdom_run api|legacy WISDOM OUT\n");
        return 2;
    }
    static float sino[2 * n_ang * n_det];
    sinograms(sino);
    float *slices = NULL;
    int32_t side = 0;
    /* Any other word selects the legacy branch, which does not read the WISDOM argument. */
    if (strcmp(argv[1], "api") == 0) {
        lumatra_params p;
        lumatra_params_default(&p);
        p.mode = LUMATRA_MODE_FAITHFUL;
        p.n_ang = n_ang;
        p.n_det = n_det;
        p.center = 100.0;
        p.threads = 2;
        p.wisdom_path = argv[2];
        lumatra_plan *plan;
        lumatra_error err;
        if (lumatra_plan_create(&p, &plan, &err)) {
            fprintf(stderr, "%s\n", err.message);
            return 1;
        }
        side = lumatra_plan_image_side(plan);
        slices = malloc(sizeof(float) * 2 * side * side);
        if (lumatra_reconstruct(plan, sino, 2, slices, NULL, NULL, &err)) {
            fprintf(stderr, "%s\n", err.message);
            return 1;
        }
        lumatra_plan_destroy(plan);
    } else {
        sg_struct sg = {0};
        grid_struct gp = {0};
        char name[16] = "shlo";
        sg.n_ang = n_ang;
        sg.n_det = n_det;
        sg.geom = 1;
        sg.center = 100.0f;
        /* Kernel, filter, ratio and table length are spelled out here; the api branch takes them
           from lumatra_params_default. */
        get_pswf(6.0f, &gp.pswf);
        gp.filter = get_filter(name);
        gp.sampl = 1.25f;
        gp.R = 1.0f;
        gp.MaxPixSiz = 1.0f;
        gp.ltbl = 512;
        recon_init(&gp, &sg, &side);
        slices = malloc(sizeof(float) * 2 * side * side);
        /* Row pointers into the same two flat arrays, so both branches leave the slices in one
           layout for the write below. */
        float *g1[n_ang], *g2[n_ang], **t1 = malloc(sizeof(float *) * side),
              **t2 = malloc(sizeof(float *) * side);
        for (int a = 0; a < n_ang; a++) {
            g1[a] = sino + a * n_det;
            g2[a] = sino + (n_ang + a) * n_det;
        }
        for (int j = 0; j < side; j++) {
            t1[j] = slices + j * side;
            t2[j] = slices + (side + j) * side;
        }
        do_recon(g1, g2, &t1, &t2);
        recon_free();
        free(t1);
        free(t2);
    }
    FILE *f = fopen(argv[3], "wb");
    const size_t n = 2 * (size_t)side * side;
    const int ok = f && fwrite(slices, sizeof(float), n, f) == n;
    free(slices);
    /* A missing file must be ruled out before fclose. Its result counts as well, because buffered
       data may only reach the disk, and fail, at that point. */
    if (!f || fclose(f) != 0 || !ok) return 1;
    return 0;
}
