// Ellipse phantoms in closed form: exact parallel-beam projections and
// pixel-averaged rasters on a slice's image grid, in the geometry of the
// reconstruction engine (see docs/geometry.md).
//
// Phantom coordinates are in detector-element widths, in the frame of a
// slice displayed with row 0 at the top: x points along the column index k
// (to the right), y against the row index j (upwards). The projection at
// angle theta integrates along rays of direction (cos theta, sin theta); its
// detector coordinate is s = x sin(theta) - y cos(theta), and detector
// element m sits at s = m - center.
#ifndef LUMATRA_PHANTOM_H
#define LUMATRA_PHANTOM_H

#include <cstdint>
#include <vector>

namespace lumatra {
namespace phantom {

struct ellipse {
    double x0, y0;   // centre
    double a, b;     // semi-axes along the ellipse's own x and y
    double phi_deg;  // counter-clockwise rotation of the ellipse's x axis from x
    double density;  // added inside the ellipse
};

using phantom_t = std::vector<ellipse>;

// The modified Shepp-Logan head phantom (ten ellipses, densities 1, -0.8,
// -0.2, -0.2 and 0.1 for the six small ones), its unit disc scaled to
// `radius` and centred at the origin.
phantom_t shepp_logan(double radius);

// A phantom without any mirror or rotational symmetry: an off-centre body
// with two discs, a tilted bar, a dark hole and a small bright spot up and
// to the right. `radius` plays the same role as for shepp_logan.
phantom_t asymmetric(double radius);

// The position of the asymmetric phantom's small bright spot, and its
// radius, for a phantom of the given radius.
struct spot {
    double x, y, r;
};
spot asymmetric_spot(double radius);

// Density at a point.
double density(const phantom_t &p, double x, double y);

// Line integral over the ray of the projection at `theta_deg` degrees with
// detector coordinate s, exact in double precision from the chord lengths.
double line_integral(const phantom_t &p, double theta_deg, double s);

// Angles k*span/n_ang, k = 0 .. n_ang-1, in degrees (span 180 or 360).
std::vector<double> equal_angles(int32_t n_ang, double span_deg);

// Fills rows[n][m], n < angles.size(), m < n_det, with the projection at
// angles[n] for detector element m at s = m - center. With `subsamples` > 1
// each value is the mean over that many points evenly spread across the
// element's width (from m - 1/2 to m + 1/2), i.e. an averaging detector;
// with 1 it is the line integral through the element's centre.
void sinogram(const phantom_t &p, const std::vector<double> &angles, int32_t n_det,
              double center, int32_t subsamples, float **rows);

// Where the pixels of a slice lie. Pixel (j, k) of an M0 x M0 slice covers
// the square of side `pixel` centred at
//   x = cx + (k - M0/2) * pixel,   y = cy - (j - M0/2) * pixel
// (integer division M0/2, M0 odd), so (cx, cy) is the centre pixel's position.
struct slice_grid {
    int32_t M0 = 0;
    double pixel = 0;
    double cx = 0, cy = 0;
    double x(int32_t k) const { return cx + double(k - M0 / 2) * pixel; }
    double y(int32_t j) const { return cy - double(j - M0 / 2) * pixel; }
};

// The grid of the engine's slices for n_det detector elements, region
// diameter R (in detector lengths), image side M0 and centre shift X0, Y0
// (in units of half the padded projection length, see padded_length).
slice_grid engine_grid(int32_t n_det, double R, int32_t M0, double X0, double Y0);

// The smallest power of two not below n (the engine's padded length).
int32_t padded_length(int32_t n);

// Fills img[j][k] (g.M0 rows of g.M0 floats) with the phantom's mean density
// over each pixel, from sub x sub points spread evenly across it.
void rasterise(const phantom_t &p, const slice_grid &g, int32_t sub, float **img);

// The same on the conventional grid: N x N pixels of one detector element,
// row-major in one array.
std::vector<float> raster_conventional(const phantom_t &p, int32_t N, int32_t sub);

// Whether the pixel (j, k) lies at least `margin` detector widths away from
// every ellipse's boundary (a conservative test: some pixels that are far
// enough may be reported as near).
bool clear_of_edges(const phantom_t &p, const slice_grid &g, int32_t j, int32_t k,
                    double margin);

}  // namespace phantom
}  // namespace lumatra

#endif
