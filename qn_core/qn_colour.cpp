// Colour services: a wavelength's approximate display colour and a colour's
// luma. Both are pure; the engine pointer is only received.
//
// Built with -ffp-contract=off: a fused multiply-add would move results that
// sit on a rounding edge (the band table's expected values are exact doubles).
#include <cmath>

#include "qn_internal.h"

namespace qn {
namespace {

// One output byte: 255 * (c * f)^gamma, rounded down after adding a half,
// limited to 0..255. The limit is taken in doubles, so that a NaN (a negative
// c * f at a band's rounded edge under a fractional gamma) never reaches the
// conversion to an integer.
uint64_t colour_byte(double c, double f, double gamma)
{
    if (c < 0.01) return 0;
    double v = std::floor(255.0 * std::pow(c * f, gamma) + 0.5);
    if (!(v > 0.0)) return 0;
    if (v > 255.0) return 255;
    return static_cast<uint64_t>(v);
}

}  // namespace

int64_t qn_sys_lambda_to_rgb(p_qn engine, double lambda, double gamma, p_qn_uint R, p_qn_uint G, p_qn_uint B)
{
    if (lambda < 0) lambda = -lambda;
    if (gamma < 0) gamma = 0;
    const double L = lambda + 5;
    // The band is chosen while still a double: a NaN, infinite or huge
    // wavelength has no integer band, and a NaN gamma no colour.
    const double band = std::floor(L + 0.5);
    if (std::isnan(gamma) || !(band >= 340.0 && band <= 800.0)) {
        *R = *G = *B = 0;
        return QN_OK;
    }
    const int n = static_cast<int>(band);

    double r = 0, g = 0, b = 0, f = 1;
    if (n < 380) {
        r = 1, b = 1;
        f = 0.3 * (L - 340) / 40;
    } else if (n < 420) {
        r = (440 - L) / 60, b = 1;
        f = (L - 380) * 0.7 / 40 + 0.3;
    } else if (n < 440) {
        r = (440 - L) / 60, b = 1;
    } else if (n < 490) {
        g = (L - 440) / 50, b = 1;
    } else if (n < 510) {
        g = 1, b = (510 - L) / 20;
    } else if (n < 580) {
        r = (L - 510) / 70, g = 1;
    } else if (n < 645) {
        r = 1, g = (645 - L) / 65;
    } else if (n < 701) {
        r = 1;
    } else if (n < 781) {
        r = 1;
        f = (780 - L) * 0.7 / 80 + 0.3;
    } else {
        r = 1;
        f = 0.3 * (800 - L) / 20;
    }
    *R = colour_byte(r, f, gamma);
    *G = colour_byte(g, f, gamma);
    *B = colour_byte(b, f, gamma);
    return QN_OK;
}

int64_t qn_sys_rgb_to_brightness(p_qn engine, uint64_t R, uint64_t G, uint64_t B, p_qn_real brightness)
{
    if (brightness == nullptr) return QN_ERR_NULL;
    *brightness = 0.299 * static_cast<double>(R) + 0.587 * static_cast<double>(G) + 0.114 * static_cast<double>(B);
    return QN_OK;
}

void qn_populate_colour(p_qn engine)
{
    engine->sys.lambda_to_rgb = qn_sys_lambda_to_rgb;
    engine->sys.rgb_to_brightness = qn_sys_rgb_to_brightness;
}

}  // namespace qn
