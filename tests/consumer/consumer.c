/* Uses both faces of an installed library: makes a plan, reconstructs two
 * slices, reads the error text of a bad call; and looks up a kernel. */
#include <stdio.h>
#include <string.h>

#include "grid.h"
#include "lumatra.h"

/* Walks the plan interface from defaults to destroy, then asks the other header for a kernel. An
   expectation that does not hold gives exit status 1. */
int main(void) {
    enum { n_ang = 16, n_det = 32 };
    static float sino[2][n_ang][n_det];
    /* The first sinogram has its spike at element 16 for every angle, the second at 13, so slice 0
       is the one with a point on the middle element. */
    for (int a = 0; a < n_ang; a++) sino[0][a][n_det / 2] = sino[1][a][n_det / 2 - 3] = 1.0f;

    lumatra_params p;
    lumatra_params_default(&p);
    p.mode = LUMATRA_MODE_FAITHFUL;
    p.n_ang = n_ang;
    p.n_det = n_det;
    p.planning = LUMATRA_PLAN_ESTIMATE;
    lumatra_plan *plan = NULL;
    lumatra_error err;
    if (lumatra_plan_create(&p, &plan, &err) != LUMATRA_OK) {
        fprintf(stderr, "plan: %s\n", err.message);
        return 1;
    }
    const int32_t side = lumatra_plan_image_side(plan);
    static float slices[2][64 * 64];
    /* The side is tested first, so a plan larger than the 64 x 64 slices is not run into them. */
    if (side > 64 || lumatra_reconstruct(plan, &sino[0][0][0], 2, &slices[0][0], NULL, NULL, &err)) {
        fprintf(stderr, "reconstruct: %s\n", err.message);
        return 1;
    }
    const int c = (side - 1) / 2;
    if (!(slices[0][c * side + c] > 0.0f)) return 1;
    /* Zero slices must be refused, with a message that names the argument. */
    if (lumatra_reconstruct(plan, &sino[0][0][0], 0, &slices[0][0], NULL, NULL, &err) == LUMATRA_OK ||
        strstr(err.message, "n_slices") == NULL)
        return 1;
    lumatra_plan_destroy(plan);
    pswf_struct *k = NULL;
    get_pswf(6.0f, &k);
    printf("consumer: side %d, centre %g, kernel C %g, library %s\n", side,
           (double)slices[0][c * side + c], (double)k->C, lumatra_version_string());
    return 0;
}
