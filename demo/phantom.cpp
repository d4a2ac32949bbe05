// Ellipse phantoms: closed-form chords, pixel averages, and the mapping of
// the engine's slice indices to phantom coordinates.
#include "phantom.h"

#include <algorithm>
#include <cmath>

namespace lumatra {
namespace phantom {

namespace {

constexpr double kPi = 3.141592653589793;

double rad(double deg) { return deg * (kPi / 180.0); }

// An ellipse with its rotation evaluated once, for the many point tests of
// a raster.
struct placed {
    ellipse e;
    double c, s;
    explicit placed(const ellipse &el)
        : e(el), c(std::cos(rad(el.phi_deg))), s(std::sin(rad(el.phi_deg))) {}
    // sqrt((x'/a)^2 + (y'/b)^2) in the ellipse's own frame: below 1 inside.
    double level(double x, double y) const {
        const double dx = x - e.x0, dy = y - e.y0;
        const double u = (dx * c + dy * s) / e.a, v = (-dx * s + dy * c) / e.b;
        return std::sqrt(u * u + v * v);
    }
};

std::vector<placed> place(const phantom_t &p) { return {p.begin(), p.end()}; }

double density_at(const std::vector<placed> &p, double x, double y) {
    double d = 0.0;
    for (const placed &q : p)
        if (q.level(x, y) <= 1.0) d += q.e.density;
    return d;
}

phantom_t scaled(const phantom_t &unit, double radius) {
    phantom_t p = unit;
    for (ellipse &e : p) {
        e.x0 *= radius;
        e.y0 *= radius;
        e.a *= radius;
        e.b *= radius;
    }
    return p;
}

}  // namespace

phantom_t shepp_logan(double radius) {
    // x0, y0, a, b, phi, density on the unit disc (y up, x to the right).
    static const phantom_t unit = {
        {0.0, 0.0, 0.69, 0.92, 0.0, 1.0},
        {0.0, -0.0184, 0.6624, 0.874, 0.0, -0.8},
        {0.22, 0.0, 0.11, 0.31, -18.0, -0.2},
        {-0.22, 0.0, 0.16, 0.41, 18.0, -0.2},
        {0.0, 0.35, 0.21, 0.25, 0.0, 0.1},
        {0.0, 0.1, 0.046, 0.046, 0.0, 0.1},
        {0.0, -0.1, 0.046, 0.046, 0.0, 0.1},
        {-0.08, -0.605, 0.046, 0.023, 0.0, 0.1},
        {0.0, -0.606, 0.023, 0.023, 0.0, 0.1},
        {0.06, -0.605, 0.023, 0.046, 0.0, 0.1},
    };
    return scaled(unit, radius);
}

namespace {
const ellipse kSpot = {0.42, 0.36, 0.05, 0.05, 0.0, 1.0};
}

phantom_t asymmetric(double radius) {
    static const phantom_t unit = {
        {0.04, -0.03, 0.84, 0.66, 25.0, 0.5},    // tilted, off-centre body
        {-0.38, 0.12, 0.18, 0.18, 0.0, 0.4},     // bright disc on the left
        {0.30, -0.28, 0.12, 0.12, 0.0, -0.3},    // dark hole low on the right
        {0.02, 0.25, 0.34, 0.06, -35.0, 0.3},    // bar falling to the right
        {-0.12, -0.40, 0.16, 0.08, 60.0, 0.25},  // small tilted ellipse
        kSpot,                                   // bright spot up and right
    };
    return scaled(unit, radius);
}

spot asymmetric_spot(double radius) {
    return {kSpot.x0 * radius, kSpot.y0 * radius, kSpot.a * radius};
}

double density(const phantom_t &p, double x, double y) { return density_at(place(p), x, y); }

double line_integral(const phantom_t &p, double theta_deg, double s) {
    // Detector axis n = (sin theta, -cos theta), perpendicular to the rays.
    const double nx = std::sin(rad(theta_deg)), ny = -std::cos(rad(theta_deg));
    double sum = 0.0;
    for (const ellipse &e : p) {
        const double c = std::cos(rad(e.phi_deg)), sn = std::sin(rad(e.phi_deg));
        // The ray in the ellipse's frame: x' n'x + y' n'y = t.
        const double t = s - (e.x0 * nx + e.y0 * ny);
        const double nu = nx * c + ny * sn, nv = -nx * sn + ny * c;
        const double r2 = e.a * e.a * nu * nu + e.b * e.b * nv * nv;
        if (t * t >= r2) continue;
        sum += e.density * 2.0 * e.a * e.b * std::sqrt(r2 - t * t) / r2;
    }
    return sum;
}

std::vector<double> equal_angles(int32_t n_ang, double span_deg) {
    std::vector<double> a(std::size_t(std::max(n_ang, 0)));
    for (int32_t k = 0; k < n_ang; k++) a[std::size_t(k)] = double(k) * span_deg / n_ang;
    return a;
}

void sinogram(const phantom_t &p, const std::vector<double> &angles, int32_t n_det,
              double center, int32_t subsamples, float **rows) {
    const int32_t sub = std::max(subsamples, 1);
    for (std::size_t n = 0; n < angles.size(); n++) {
        for (int32_t m = 0; m < n_det; m++) {
            double sum = 0.0;
            for (int32_t i = 0; i < sub; i++) {
                const double s = double(m) - center + (i + 0.5) / sub - 0.5;
                sum += line_integral(p, angles[n], s);
            }
            rows[n][m] = float(sum / sub);
        }
    }
}

int32_t padded_length(int32_t n) {
    int32_t pdim = 1;
    while (pdim < n) pdim <<= 1;
    return pdim;
}

slice_grid engine_grid(int32_t n_det, double R, int32_t M0, double X0, double Y0) {
    // The engine's first image index j runs along -y and the second, k,
    // along x; X0 and Y0 shift the region along j and k respectively.
    const double half = 0.5 * padded_length(n_det);
    slice_grid g;
    g.M0 = M0;
    g.pixel = R * n_det / M0;
    g.cx = Y0 * half;
    g.cy = -X0 * half;
    return g;
}

std::vector<float> raster_conventional(const phantom_t &p, int32_t N, int32_t sub) {
    slice_grid g;
    g.M0 = N;
    g.pixel = 1.0;
    std::vector<float> img(std::size_t(N) * N);
    std::vector<float *> rows;
    for (int32_t j = 0; j < N; j++) rows.push_back(&img[std::size_t(j) * N]);
    rasterise(p, g, sub, rows.data());
    return img;
}

void rasterise(const phantom_t &p, const slice_grid &g, int32_t sub, float **img) {
    sub = std::max(sub, 1);
    const std::vector<placed> q = place(p);
    for (int32_t j = 0; j < g.M0; j++) {
        for (int32_t k = 0; k < g.M0; k++) {
            double sum = 0.0;
            for (int32_t a = 0; a < sub; a++) {
                const double y = g.y(j) + ((a + 0.5) / sub - 0.5) * g.pixel;
                for (int32_t b = 0; b < sub; b++)
                    sum += density_at(q, g.x(k) + ((b + 0.5) / sub - 0.5) * g.pixel, y);
            }
            img[j][k] = float(sum / (double(sub) * sub));
        }
    }
}

bool clear_of_edges(const phantom_t &p, const slice_grid &g, int32_t j, int32_t k,
                    double margin) {
    // A point at level r of an ellipse lies at least |r - 1| * min(a, b) from
    // its boundary (the level sets are homothetic convex curves); the pixel's
    // half diagonal is added so that the whole pixel is clear.
    const double need = margin + g.pixel * std::sqrt(0.5);
    for (const ellipse &e : p)
        if (std::fabs(placed(e).level(g.x(k), g.y(j)) - 1.0) * std::min(e.a, e.b) < need)
            return false;
    return true;
}

}  // namespace phantom
}  // namespace lumatra
