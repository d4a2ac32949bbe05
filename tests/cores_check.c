/* Run under taskset: a plan of threads = 0 must start as many workers as the
 * processors it was given (argv[1]), not the machine's count. */
#include <stdio.h>
#include <stdlib.h>

#include "lumatra.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const int expected = atoi(argv[1]);
    lumatra_params p;
    lumatra_params_default(&p);
    p.n_ang = 30;
    p.n_det = 64;
    lumatra_plan_info info;
    lumatra_error err;
    if (lumatra_plan_estimate(&p, &info, &err) != LUMATRA_OK) {
        fprintf(stderr, "%s\n", err.message);
        return 1;
    }
    printf("usable cores %d, plan threads %d, expected %d\n", lumatra_usable_cores(),
           info.threads, expected);
    return info.threads == expected && lumatra_usable_cores() == expected ? 0 : 1;
}
