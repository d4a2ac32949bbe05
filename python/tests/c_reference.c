/* The C side of the Python package's agreement tests and overhead benchmark:
 * reconstructs raw float32 sinograms through lumatra.h alone and writes the
 * raw float32 slices, so the Python result can be compared bit for bit.
 *
 *   lumatra-c-reference in=SINO out=SLICES n_slices=S n_ang=A n_det=D
 *       [mode=0|1] [center=C] [angles=FILE (n_ang doubles)] [unit=0|1]
 *       [filter=NAME] [kernel=C] [sampl=S] [size=N] [threads=T]
 *       [planning=0|1|2] [repeat=R]
 *
 * Prints "side N" and, with repeat=R, the seconds of each of R
 * lumatra_reconstruct calls on the same data ("call SECONDS").
 */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lumatra.h"

static const char *arg(int argc, char **argv, const char *key) {
    size_t n = strlen(key);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], key, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    return NULL;
}

static void *read_all(const char *path, size_t bytes) {
    FILE *f = fopen(path, "rb");
    void *p = malloc(bytes ? bytes : 1);
    if (!f || !p || fread(p, 1, bytes, f) != bytes) {
        fprintf(stderr, "cannot read %zu bytes from %s\n", bytes, path);
        exit(2);
    }
    fclose(f);
    return p;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

int main(int argc, char **argv) {
    const char *in = arg(argc, argv, "in"), *out = arg(argc, argv, "out"), *s;
    const char *ns = arg(argc, argv, "n_slices"), *na = arg(argc, argv, "n_ang"),
               *nd = arg(argc, argv, "n_det");
    if (!in || !out || !ns || !na || !nd) {
        fprintf(stderr, "usage: %s in=SINO out=SLICES n_slices=S n_ang=A n_det=D [...]\n",
                argv[0]);
        return 2;
    }
    lumatra_params p;
    lumatra_params_default(&p);
    int32_t n_slices = atoi(ns);
    p.n_ang = atoi(na);
    p.n_det = atoi(nd);
    if ((s = arg(argc, argv, "mode"))) p.mode = atoi(s);
    if ((s = arg(argc, argv, "center"))) p.center = strtod(s, NULL);
    double *angles = NULL;
    if ((s = arg(argc, argv, "angles"))) {
        angles = read_all(s, (size_t)p.n_ang * sizeof(double));
        p.angle_layout = LUMATRA_ANGLES_LISTED;
        p.angles = angles;
        p.angle_unit = LUMATRA_RADIANS;
    }
    if ((s = arg(argc, argv, "unit"))) p.angle_unit = atoi(s);
    if ((s = arg(argc, argv, "filter"))) snprintf(p.filter, sizeof p.filter, "%s", s);
    if ((s = arg(argc, argv, "kernel"))) p.kernel_c = strtod(s, NULL);
    if ((s = arg(argc, argv, "sampl"))) p.sampl = strtod(s, NULL);
    if ((s = arg(argc, argv, "size"))) {
        p.image_size = atoi(s);
        p.image_grid = LUMATRA_GRID_CONVENTIONAL;
    }
    if ((s = arg(argc, argv, "threads"))) p.threads = atoi(s);
    if ((s = arg(argc, argv, "planning"))) p.planning = atoi(s);
    int repeat = (s = arg(argc, argv, "repeat")) ? atoi(s) : 1;

    lumatra_error err;
    lumatra_plan *plan = NULL;
    if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
        fprintf(stderr, "plan: %s\n", err.message);
        return 1;
    }
    free(angles);
    const int32_t side = lumatra_plan_image_side(plan);
    const size_t in_floats = (size_t)n_slices * p.n_ang * p.n_det;
    const size_t out_floats = (size_t)n_slices * side * side;
    float *sino = read_all(in, in_floats * sizeof(float));
    float *slices = calloc(out_floats ? out_floats : 1, sizeof(float));
    if (!slices) return 3;
    printf("side %d\n", side);
    for (int r = 0; r < repeat; r++) {
        const double t0 = now();
        if (lumatra_reconstruct(plan, sino, n_slices, slices, NULL, NULL, &err) != LUMATRA_OK) {
            fprintf(stderr, "reconstruct: %s\n", err.message);
            return 1;
        }
        if (repeat > 1) printf("call %.6f\n", now() - t0);
    }
    FILE *f = fopen(out, "wb");
    if (!f || fwrite(slices, sizeof(float), out_floats, f) != out_floats || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", out);
        return 2;
    }
    lumatra_plan_destroy(plan);
    free(sino);
    free(slices);
    return 0;
}
