// Entry points for IDL's CALL_EXTERNAL: an argument count and an array of
// addresses of the host's variables. The host runs recon_init_IDL before
// every do_recon_IDL; the engine is released after every reconstruction.
#include <cstdio>
#include <cstdlib>

#include "engine.h"
#include "fatal.h"

namespace lumatra {
namespace {

// The binding's own records; fname stays empty.
sg_struct SGP;
grid_struct GP;

template <typename T>
T arg(char *argv[], int i) {
    return *reinterpret_cast<T *>(argv[i]);
}

// Row pointers over a flat host array of rows of `width` floats.
float **row_pointers(float *base, int32_t rows, int32_t width) {
    const int32_t n = rows > 0 ? rows : 1;  // row pointer 0 is always set
    auto **p = static_cast<float **>(std::malloc(sizeof(float *) * std::size_t(n)));
    if (!p) fatal("do_recon_IDL: cannot allocate %ld row pointers.\n", (long)n);
    for (int32_t i = 0; i < n; i++) p[i] = base + std::ptrdiff_t(i) * width;
    return p;
}

}  // namespace
}  // namespace lumatra

extern "C" {

void recon_init_IDL(int32_t /*argc*/, char *argv[]) {
    using namespace lumatra;
    SGP.n_ang = arg<int32_t>(argv, 0);
    SGP.n_det = arg<int32_t>(argv, 1);
    SGP.geom = arg<int32_t>(argv, 2);
    SGP.angles = reinterpret_cast<float *>(argv[3]);
    SGP.center = arg<float>(argv, 4);
    get_pswf(arg<float>(argv, 5), &GP.pswf);
    GP.sampl = arg<float>(argv, 6);
    GP.R = arg<float>(argv, 7);
    GP.MaxPixSiz = arg<float>(argv, 8);
    GP.X0 = arg<float>(argv, 9);
    GP.Y0 = arg<float>(argv, 10);
    GP.ltbl = arg<int32_t>(argv, 11);
    GP.filter = get_filter(argv[12]);
    int32_t imgsiz = 0;
    recon_init(&GP, &SGP, &imgsiz);
    *reinterpret_cast<int32_t *>(argv[13]) = imgsiz;
}

void do_recon_IDL(int32_t /*argc*/, char *argv[]) {
    using namespace lumatra;
    const int32_t a = arg<int32_t>(argv, 0), d = arg<int32_t>(argv, 1), s = arg<int32_t>(argv, 2);
    const recon_state &st = module_state;
    // The host's arrays carry no length: counts other than those of the
    // set-up would read or write outside them.
    if (st.ready && (a != st.n_ang || d != st.n_det || s != st.M0))
        fatal("do_recon_IDL: the counts (%d angles, %d detector elements, image %d) differ "
              "from those of recon_init_IDL (%d, %d, %d).\n",
              a, d, s, st.n_ang, st.n_det, st.M0);
    float **G1 = row_pointers(reinterpret_cast<float *>(argv[3]), a, d);
    float **G2 = row_pointers(reinterpret_cast<float *>(argv[4]), a, d);
    float **T1 = row_pointers(reinterpret_cast<float *>(argv[5]), s, s);
    float **T2 = row_pointers(reinterpret_cast<float *>(argv[6]), s, s);
    do_recon(G1, G2, &T1, &T2);
    std::free(G1);
    std::free(G2);
    std::free(T1);
    std::free(T2);
    recon_free();
}

}  // extern "C"
