// The colour services, called through the control set's slots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_engine.h"

namespace qn {
namespace {

using test::TestEngine;

struct Rgb {
    uint64_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

void PrintTo(const Rgb& c, std::ostream* os) { *os << c.r << ", " << c.g << ", " << c.b; }

Rgb lambda_rgb(p_qn e, double lambda, double gamma)
{
    Rgb c{999, 999, 999};
    EXPECT_EQ(e->sys.lambda_to_rgb(e, lambda, gamma, &c.r, &c.g, &c.b), QN_OK);
    return c;
}

struct LambdaCase {
    double lambda, gamma;
    Rgb rgb;
};

TEST(Colour, WavelengthTable)
{
    TestEngine e;
    const LambdaCase cases[] = {
        {330, 1, {0, 0, 0}},     {365, 1, {57, 0, 57}},   {405, 1, {105, 0, 210}}, {470, 1, {0, 179, 255}},
        {490, 1, {0, 255, 191}}, {530, 1, {91, 255, 0}},  {590, 1, {255, 196, 0}}, {625, 1, {255, 59, 0}},
        {660, 1, {255, 0, 0}},   {740, 1, {155, 0, 0}},   {795, 1, {0, 0, 0}},     {850, 1, {0, 0, 0}},
        {470, 0.8, {0, 192, 255}}, {530, 0.8, {112, 255, 0}},
        // The sign of the wavelength is dropped; a negative gamma counts as 0,
        // which makes every component of 0.01 or more full.
        {-470, 1, {0, 179, 255}}, {-530, 0.8, {112, 255, 0}},
        {470, -1, {0, 255, 255}}, {740, -1, {255, 0, 0}}, {470, 0, {0, 255, 255}},
        {0, 1, {0, 0, 0}},
        // Band edges fall on lambda + 5.5: 574.5 is the first of the orange band.
        {574.4999, 1, {253, 255, 0}}, {574.5, 1, {255, 255, 0}},
        {334.4999, 1, {0, 0, 0}},
        {795.4999, 1, {0, 0, 0}}, {795.5, 1, {0, 0, 0}},
    };
    for (const LambdaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "lambda " << c.lambda << " gamma " << c.gamma);
        EXPECT_EQ(lambda_rgb(e.get(), c.lambda, c.gamma), c.rgb);
    }
}

// No input reaches a conversion from floating point to integer that it does
// not fit; the sanitizer build checks those conversions.
TEST(Colour, WavelengthsWithoutBandAndGammasWithoutValueGiveBlack)
{
    TestEngine e;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const LambdaCase cases[] = {
        {nan, 1, {0, 0, 0}}, {-nan, 1, {0, 0, 0}}, {inf, 1, {0, 0, 0}}, {-inf, 1, {0, 0, 0}},
        {1e300, 1, {0, 0, 0}}, {-1e300, 0.8, {0, 0, 0}}, {1e19, 1, {0, 0, 0}},
        {std::numeric_limits<double>::max(), 1, {0, 0, 0}},
        {660, nan, {0, 0, 0}}, {470, nan, {0, 0, 0}}, {nan, nan, {0, 0, 0}},
        // At the rounded edges of the outer bands the factor turns negative;
        // a fractional gamma makes its power NaN.
        {334.6, 0.8, {0, 0, 0}}, {795.2, 0.8, {0, 0, 0}}, {334.6, 1, {0, 0, 0}},
        // An infinite gamma leaves only full components.
        {660, inf, {255, 0, 0}}, {470, inf, {0, 0, 255}}, {660, -inf, {255, 0, 0}},
    };
    for (const LambdaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "lambda " << c.lambda << " gamma " << c.gamma);
        EXPECT_EQ(lambda_rgb(e.get(), c.lambda, c.gamma), c.rgb);
    }
}

TEST(Colour, Brightness)
{
    TestEngine e;
    struct Case {
        uint64_t r, g, b;
        double brightness;
    };
    const Case cases[] = {
        {255, 0, 0, 255 * 0.299}, {140, 140, 140, 140.0}, {0, 0, 0, 0.0},
        {0, 255, 0, 255 * 0.587}, {0, 0, 255, 255 * 0.114},
        // No scaling and no limit.
        {1000, 0, 0, 1000 * 0.299},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.r << ", " << c.g << ", " << c.b);
        double out = -1;
        EXPECT_EQ(e->sys.rgb_to_brightness(e.get(), c.r, c.g, c.b, &out), QN_OK);
        EXPECT_EQ(out, c.brightness);
    }
    double red = 0;
    e->sys.rgb_to_brightness(e.get(), 255, 0, 0, &red);
    EXPECT_NEAR(red, 76.245, 1e-12);
    EXPECT_EQ(e->sys.rgb_to_brightness(e.get(), 255, 255, 255, nullptr), QN_ERR_NULL);
}

}  // namespace
}  // namespace qn
