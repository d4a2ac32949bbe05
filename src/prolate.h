// The kernels' mathematics: Legendre series, the prolate spheroidal
// function of the accurate mode and its design, and the look-up into a
// kernel table.
#ifndef LUMATRA_PROLATE_H
#define LUMATRA_PROLATE_H

#include <cstdint>
#include <vector>

namespace lumatra {

double legendre(int32_t n, const float *coefs, double x);

// The accurate mode's kernel: the prolate spheroidal function of order zero
// and bandwidth c on [-1, 1], as coefficients of P_0, P_2, ... normalised
// to 1 at 0 (prolate_coefficients), and its value at x in [-1, 1].
std::vector<double> prolate_coefficients(double c);
double prolate_at(const std::vector<double> &coefs, double x);
// Width L (grid cells) and bandwidth c of the kernel for a grid oversampled
// q times: c = pi L (1 - 1/(2q)) puts every periodic image of the field in the
// kernel transform's stop band, and L is the narrowest whole width whose
// images stay below the mode's tolerance.
struct kernel_design {
    double width, bandwidth;
};
kernel_design prolate_kernel_design(double q);

// A lookup index into wtbl: distance times table spacing, rounded, at most
// ltbl. The bound comes before the conversion, so that the rounding corner
// cases of long tables (an index of ltbl+1), an index beyond the range of an
// int and a NaN all read the edge entry instead of past the table.
inline int32_t table_index(float distance_times_spacing, int32_t ltbl) {
    const double idx = double(distance_times_spacing) + 0.5;
    return idx < double(ltbl) ? int32_t(idx) : ltbl;
}

}  // namespace lumatra

#endif
