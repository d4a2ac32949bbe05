// The kernels' mathematics (prolate.h): the Legendre series of the
// catalogue's kernels, the prolate spheroidal function of the accurate mode
// and the design of its width and bandwidth.
#include "prolate.h"

#include <algorithm>
#include <cmath>

namespace lumatra {

namespace {
constexpr double kPiExact = 3.141592653589793;
}  // namespace

double legendre(int32_t n, const float *coefs, double x) {
    double penult = 1.0, last = x, y = coefs[0];
    for (int32_t k = 2; k <= n; k++) {
        const double next = ((2 * k - 1) * x * last - (k - 1) * penult) / k;
        if (k % 2 == 0) y += coefs[k / 2] * next;
        penult = last;
        last = next;
    }
    return y;
}

std::vector<double> prolate_coefficients(double c) {
    // In the normalised Legendre functions of even degree k = 2i the prolate
    // operator -(1-x^2) d2/dx2 + 2x d/dx + c^2 x^2 is a symmetric tridiagonal
    // matrix; the function of order zero is the eigenvector of its smallest
    // eigenvalue, whose coefficients fall faster than geometrically beyond
    // k ~ c, so c + 30 terms carry it to double precision.
    const int32_t n = int32_t(c) + 30;
    std::vector<double> d(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n), 0.0);
    for (int32_t i = 0; i < n; i++) {
        const double k = 2.0 * i;
        d[std::size_t(i)] = k * (k + 1) + c * c * (2 * k * (k + 1) - 1) / ((2 * k + 3) * (2 * k - 1));
        if (i + 1 < n)
            e[std::size_t(i)] = c * c * (k + 2) * (k + 1) / ((2 * k + 3) * std::sqrt((2 * k + 1) * (2 * k + 5)));
    }
    // The smallest eigenvalue by bisection on the Sturm count, within
    // Gershgorin's bounds.
    double lo = d[0], hi = d[0];
    for (int32_t i = 0; i < n; i++) {
        const double r = std::fabs(e[std::size_t(i)]) + (i > 0 ? std::fabs(e[std::size_t(i - 1)]) : 0.0);
        lo = std::min(lo, d[std::size_t(i)] - r);
        hi = std::max(hi, d[std::size_t(i)] + r);
    }
    const auto below = [&](double x) {  // eigenvalues below x
        int32_t count = 0;
        double q = 1.0;
        for (int32_t i = 0; i < n; i++) {
            const double off = i > 0 ? e[std::size_t(i - 1)] : 0.0;
            q = d[std::size_t(i)] - x - (i > 0 ? off * off / q : 0.0);
            if (q == 0.0) q = -1e-300;
            if (q < 0) count++;
        }
        return count;
    };
    for (int it = 0; it < 200 && hi - lo > 1e-13 * std::max(1.0, std::fabs(hi)); it++) {
        const double mid = 0.5 * (lo + hi);
        (below(mid) >= 1 ? hi : lo) = mid;
    }
    // Its eigenvector by inverse iteration, a shifted tridiagonal solve each.
    const double shift = hi + 1e-10 * std::max(1.0, std::fabs(hi));
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<double> v(un, 1.0), cp(un), rhs(un);
    for (int it = 0; it < 4; it++) {
        double b0 = d[0] - shift;
        cp[0] = e[0] / b0;
        rhs[0] = v[0] / b0;
        for (int32_t i = 1; i < n; i++) {
            const double a = e[std::size_t(i - 1)];
            const double b = d[std::size_t(i)] - shift - a * cp[std::size_t(i - 1)];
            cp[std::size_t(i)] = e[std::size_t(i)] / b;
            rhs[std::size_t(i)] = (v[std::size_t(i)] - a * rhs[std::size_t(i - 1)]) / b;
        }
        v[std::size_t(n - 1)] = rhs[std::size_t(n - 1)];
        for (int32_t i = n - 2; i >= 0; i--)
            v[std::size_t(i)] = rhs[std::size_t(i)] - cp[std::size_t(i)] * v[std::size_t(i + 1)];
        double norm = 0;
        for (double x : v) norm += x * x;
        norm = std::sqrt(norm);
        for (double &x : v) x /= norm;
    }
    // Plain Legendre coefficients, scaled to 1 at x = 0 (P_2i(0) by its
    // recurrence).
    std::vector<double> coefs(un);
    double at0 = 0, p0 = 1.0;
    for (int32_t i = 0; i < n; i++) {
        if (i > 0) p0 *= -(2.0 * i - 1) / (2.0 * i);
        coefs[std::size_t(i)] = v[std::size_t(i)] * std::sqrt(2.0 * i + 0.5);
        at0 += coefs[std::size_t(i)] * p0;
    }
    for (double &a : coefs) a /= at0;
    return coefs;
}

double prolate_at(const std::vector<double> &coefs, double x) {
    double penult = 1.0, last = x, y = coefs[0];
    const int32_t degree = 2 * int32_t(coefs.size() - 1);
    for (int32_t k = 2; k <= degree; k++) {
        const double next = ((2 * k - 1) * x * last - (k - 1) * penult) / k;
        if (k % 2 == 0) y += coefs[std::size_t(k / 2)] * next;
        penult = last;
        last = next;
    }
    return y;
}

kernel_design prolate_kernel_design(double q) {
    // The periodic images of the field land in the transform's stop band,
    // whose level falls about as exp(-pi L sqrt(1 - 1/q)) (measured on real
    // CT content: at q = 1.5 the whole width 5 leaves a gridding error of
    // 3e-4 of the peak, docs/accuracy.md). Widths from 3 (the stop band
    // needs a few cells whatever q) to 12 (q near 1 has no guard band).
    constexpr double kTolerance = 1.2e-4;
    const double guard = q > 1.0 ? std::sqrt(1.0 - 1.0 / q) : 0.0;
    double width = 12;
    if (guard > 0) width = std::ceil(std::log(1.0 / kTolerance) / (kPiExact * guard) - 1e-9);
    width = std::min(12.0, std::max(3.0, width));
    return {width, kPiExact * width * (1.0 - 1.0 / (2.0 * std::max(q, 1.0)))};
}

}  // namespace lumatra
