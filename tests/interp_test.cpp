// The interpolators read a small 16-bit stereo file through the input window; most cases put
// the negated left value in the right channel, so that both channels and the truncation toward
// zero of negative sums are checked at once.
#include "interp/interp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/wav_fixture.h"
#include "wav/wav_input.h"

namespace plova {
namespace {

// An input window opened over frames given as interleaved (left, right) samples; closed when
// the object goes out of scope.
class OpenFrames {
  public:
    explicit OpenFrames(const std::vector<std::int16_t>& interleaved) {
        const std::string path = dir_.file("in.wav");
        test::write_file(path, test::wav_file(2, 8000, 16, test::samples16(interleaved)));
        std::int32_t rate = 0, bits = 0, channels = 0;
        std::int64_t size = 0;
        status_ = open_input_wav(path.c_str(), &rate, &bits, &channels, &size);
    }
    ~OpenFrames() { close_input_wav(); }
    OpenFrames(const OpenFrames&) = delete;
    OpenFrames& operator=(const OpenFrames&) = delete;
    int status() const { return status_; }

  private:
    test::ScopedTempDir dir_;
    int status_ = -100;
};

// Frame i holds (left[i], -left[i]).
std::vector<std::int16_t> mirrored(const std::vector<std::int16_t>& left) {
    std::vector<std::int16_t> s;
    for (std::int16_t v : left) {
        s.push_back(v);
        s.push_back(static_cast<std::int16_t>(-v));
    }
    return s;
}

std::vector<std::int16_t> constant(std::int16_t value, std::size_t frames) {
    return mirrored(std::vector<std::int16_t>(frames, value));
}

struct CubicCase {
    const char* what;
    double position;
    std::vector<std::int16_t> left; // frames from index 0
    std::int32_t expected;
    double expected_real;
};

TEST(InterpCubic, WorkedPositions) {
    const CubicCase cases[] = {
        {"weights -1/8 5/8 5/8 -1/8", 2.5, {0, 100, 200, 300, 400}, 250, 250.0},
        {"0.5 and -0.5 both truncate to 0", 2.5, {0, 0, 0, 1, 1}, 0, 0.5},
        {"overshoot is not clipped", 2.5, {0, 0, 32767, 32767, 0}, 40958, 40958.75},
        {"negative position uses base 0", -0.5, {100, 200, 300}, 37, 37.5},
        // A constant signal at these positions: the weights enter the products unrounded, and
        // the last sum goes to the truncation without rounding to double first.
        {"constant one short", 2.311528, std::vector<std::int16_t>(6, 31310), 31309,
         31309.999999999996},
        {"constant kept", 2.588317, std::vector<std::int16_t>(6, 5139), 5139, 5139.0},
        {"unrounded last sum", 2.4695840000000002, std::vector<std::int16_t>(6, -13008), -13007,
         -13008.0},
        {"unrounded last sum, small", 2.921243, std::vector<std::int16_t>(6, -251), -250, -251.0},
    };
    for (const CubicCase& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFrames in(mirrored(c.left));
        ASSERT_EQ(in.status(), STATUS_OK);
        std::int32_t left = 7, right = 7;
        ASSERT_EQ(interp_cubic(c.position, &left, &right), STATUS_OK);
        EXPECT_EQ(left, c.expected);
        EXPECT_EQ(right, -c.expected);
        double real_left = 7, real_right = 7;
        ASSERT_EQ(interp_cubic_real(c.position, &real_left, &real_right), STATUS_OK);
        EXPECT_EQ(real_left, c.expected_real);
        EXPECT_EQ(real_right, -c.expected_real);
    }
}

// Once the window has loaded its second half, every negative index reads frame 0, so the
// frames that a negative position takes show: its base is truncated toward zero, not floored.
TEST(InterpCubic, NegativePositionsAfterTheWindowMoved) {
    std::vector<std::int16_t> left(102401, 0); // one frame more than a half of the window
    left[0] = 1000;
    left[1] = 200;
    OpenFrames in(mirrored(left));
    ASSERT_EQ(in.status(), STATUS_OK);
    std::int32_t l = 0, r = 0;
    read_input_frame(102400, &l, &r);
    const struct {
        double position;
        std::int32_t expected;
    } cases[] = {
        {-0.5, 1225}, // frames -1, 0, 1, 2: 0.625 f0 + 0.625 f0 - 0.125 f1
        {-1.5, 1125}, // frames -2 .. 1: (0.625 + 0.625 - 0.125) f0
        {-1.0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(interp_cubic(c.position, &l, &r), STATUS_OK);
        EXPECT_EQ(l, c.expected);
        EXPECT_EQ(r, -c.expected);
    }
}

struct LinearCase {
    const char* what;
    double position;
    std::vector<std::int16_t> left;
    std::int32_t expected;
};

TEST(InterpLinear, WorkedPositions) {
    std::vector<std::int16_t> ramp(12, 0);
    ramp[10] = -300;
    ramp[11] = -297;
    const LinearCase cases[] = {
        {"quarter way", 0.25, {100, 200}, 125},
        {"negative position, 1.5 f(0) - 0.5 f(1)", -0.5, {100, 200}, 50},
        {"negative position uses base 0, not the floor", -0.5, {1000, 0}, 1500},
        // -300 + 3t lies just above -299: kept in extended precision it truncates to -298.
        {"sum carried unrounded", 10.333333333333334, ramp, -298},
    };
    for (const LinearCase& c : cases) {
        SCOPED_TRACE(c.what);
        OpenFrames in(mirrored(c.left));
        ASSERT_EQ(in.status(), STATUS_OK);
        std::int32_t left = 7, right = 7;
        ASSERT_EQ(interp_linear(c.position, &left, &right), STATUS_OK);
        EXPECT_EQ(left, c.expected);
        EXPECT_EQ(right, -c.expected);
    }
}

TEST(Interp, IntegerPositionGivesTheFrame) {
    const std::vector<std::int16_t> frames = {32767, -32768, -32768, 32767, 1234, -5, -1, 1};
    OpenFrames in(frames);
    ASSERT_EQ(in.status(), STATUS_OK);
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        const std::int32_t l = frames[2 * p], r = frames[2 * p + 1];
        std::int32_t left = 7, right = 7;
        ASSERT_EQ(interp_cubic(p, &left, &right), STATUS_OK);
        EXPECT_EQ(left, l);
        EXPECT_EQ(right, r);
        ASSERT_EQ(interp_linear(p, &left, &right), STATUS_OK);
        EXPECT_EQ(left, l);
        EXPECT_EQ(right, r);
        double real_left = 7, real_right = 7;
        ASSERT_EQ(interp_cubic_real(p, &real_left, &real_right), STATUS_OK);
        EXPECT_EQ(real_left, l);
        EXPECT_EQ(real_right, r);
    }
}

// Positions without a frame index give silence. Those marked `no_fetch` must not touch the
// window: had they fetched a far frame, the window would have moved past the data.
TEST(Interp, PositionsOutOfRangeGiveSilence) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double position;
        bool no_fetch;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), true},
        {inf, true},
        {-inf, true},
        {1e300, true},
        {-1e300, true},
        {9223372036854775808.0, true},  // 2^63
        {-9223372036854775808.0, true}, // -2^63: base - 1 would not fit
        {9223372036854774784.0, false}, // the largest double below 2^63: past the data
        {-9223372036854774784.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        OpenFrames in(mirrored({500, 600, 700, 800}));
        ASSERT_EQ(in.status(), STATUS_OK);
        std::int32_t left = 7, right = 7;
        EXPECT_EQ(interp_cubic(c.position, &left, &right), STATUS_OK);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(right, 0);
        left = right = 7;
        EXPECT_EQ(interp_linear(c.position, &left, &right), STATUS_OK);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(right, 0);
        left = right = 7;
        EXPECT_EQ(interp_sinc(c.position, &left, &right, 4), STATUS_OK);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(right, 0);
        double real_left = 7, real_right = 7;
        EXPECT_EQ(interp_cubic_real(c.position, &real_left, &real_right), STATUS_OK);
        EXPECT_EQ(real_left, 0.0);
        EXPECT_EQ(real_right, 0.0);
        if (c.no_fetch) {
            ASSERT_EQ(interp_cubic(1.0, &left, &right), STATUS_OK);
            EXPECT_EQ(left, 600);
        }
    }
}

TEST(InterpSinc, FourTapsOverAConstant) {
    OpenFrames in(constant(1000, 16));
    ASSERT_EQ(in.status(), STATUS_OK);
    std::int32_t left = 7, right = 7;
    ASSERT_EQ(interp_sinc(10.5, &left, &right, 4), STATUS_OK);
    EXPECT_EQ(left, 848); // about 848.83: no normalisation of the bare sinc weights
    EXPECT_EQ(right, -848);
}

// One impulse of 10000 at `impulse` and silence elsewhere, read at 110.5: the result is the
// impulse's weight when it is among the taps, else 0.
TEST(InterpSinc, WhichFramesAreTaps) {
    const struct {
        std::int32_t taps;
        int impulse;
        std::int32_t expected;
    } cases[] = {
        {1, 111, 6366},  {1, 110, 0},
        {2, 110, 6366},  {2, 111, 6366},
        {2, 109, 0},     {2, 112, 0},
        {3, 112, -2122}, {3, 109, 0},
        {4, 109, -2122}, {4, 113, 0},
        {200, 11, -31},  {200, 210, -31},
        {200, 10, 0},    {200, 211, 0},
        {199, 12, 32},   {199, 11, 0},
        {199, 210, -31}, {1000, 11, -31},
        {1000, 10, 0},   {0, 110, 0},
        {-5, 110, 0},    {std::numeric_limits<std::int32_t>::min(), 110, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, impulse at " << c.impulse);
        std::vector<std::int16_t> left(220, 0);
        left[static_cast<std::size_t>(c.impulse)] = 10000;
        OpenFrames in(mirrored(left));
        ASSERT_EQ(in.status(), STATUS_OK);
        std::int32_t l = 7, r = 7;
        ASSERT_EQ(interp_sinc(110.5, &l, &r, c.taps), STATUS_OK);
        EXPECT_EQ(l, c.expected);
        EXPECT_EQ(r, -c.expected);
    }
}

TEST(CubicKernel, Values) {
    const struct {
        double x;
        double expected;
    } cases[] = {
        {0.0, 1.0},         {0.25, 0.890625},  {0.5, 0.625},       {0.75, 0.296875},  {1.0, 0.0},
        {1.25, -0.140625},  {1.5, -0.125},     {1.75, -0.046875},  {2.0, 0.0},        {3.0, 0.0},
        {1e300, 0.0},       {-0.25, 0.890625}, {-0.5, 0.625},      {-0.75, 0.296875}, {-1.0, 0.0},
        {-1.25, -0.140625}, {-1.5, -0.125},    {-1.75, -0.046875}, {-2.0, 0.0},       {-3.0, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cubic_kernel(c.x), c.expected) << "x = " << c.x;
}

TEST(Sinc, Values) {
    const double pi = 3.141592653589793;
    EXPECT_EQ(sinc(0.0), 1.0);
    EXPECT_EQ(sinc(-0.0), 1.0);
    EXPECT_EQ(sinc(0.5), 2.0 / pi);
    EXPECT_EQ(sinc(-0.5), 2.0 / pi);
    EXPECT_EQ(sinc(2.0), 0.0); // 2 pi reduces to exactly 0
    EXPECT_EQ(sinc(-2.0), 0.0);
    EXPECT_NEAR(sinc(1.5), -2.0 / (3.0 * pi), 1e-16);
    // Far from 0 the argument is brought down one turn at a time, each step rounded to double,
    // which is neither sin(pi x) / (pi x) nor a single exact reduction.
    EXPECT_EQ(sinc(100.25), 0.0022451778457782336);
    EXPECT_EQ(sinc(-57.3), -0.004494207808031663);
    EXPECT_EQ(sinc(-100.75), 0.002234035523963156);
    // Arguments far beyond any tap distance still end; the value only has to be a sinc value
    // or NaN.
    for (double x : {1e300, -1e300, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        const double v = sinc(x);
        EXPECT_TRUE(std::isnan(v) || std::fabs(v) <= 1.0) << "x = " << x;
    }
}

} // namespace
} // namespace plova
