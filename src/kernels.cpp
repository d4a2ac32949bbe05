// Catalogue of prolate spheroidal kernels of order zero, one per supported
// bandwidth, as coefficients of even Legendre series.
#include <cmath>

#include "catalogues.h"
#include "grid.h"

extern "C" {

pswf_struct pswf_db[5] = {
    {4.0f, 16, 0.9958855f,
     {5.239891f, -5.308499f, 1.184591f, -0.1230763f, 0.007371623f, -0.0002864074f, 7.789983e-06f,
      -1.5647e-07f, 2.414647e-09f}},
    {4.2f, 16, 0.9965789f,
     {6.062942f, -6.450252f, 1.551875f, -0.0175596f, 0.01150712f, -0.0004903653f, 1.464986e-05f,
      -3.23511e-07f, 5.492141e-09f}},
    {5.0f, 18, 0.9993524f,
     {11.15509f, -13.84861f, 4.289811f, -0.6514303f, 0.05844993f, -0.003447736f, 0.0001435066f,
      -4.43368e-06f, 1.05604e-07f, -1.997173e-09f}},
    {6.0f, 18, 0.9990188f,
     {24.95593f, -35.31124f, 13.83722f, -2.799028f, 0.3437217f, -0.02818024f, 0.001645842f,
      -7.17916e-05f, 2.42451e-06f, -6.520875e-08f}},
    {7.0f, 20, 0.99998546f,
     {57.67616f, -89.31343f, 41.67596f, -10.53599f, 1.662374f, -0.1780527f, 0.01372983f,
      -0.0007963169f, 3.593372e-05f, -1.295941e-06f, 3.817796e-08f}},
};

}  // extern "C"

namespace lumatra {

pswf_struct *find_kernel(double C) {
    for (pswf_struct &entry : pswf_db) {
        // Written as "not within" so that a NaN matches nothing.
        if (!(std::fabs(double(entry.C) - C) <= 0.01)) continue;
        return &entry;
    }
    return nullptr;
}

}  // namespace lumatra
