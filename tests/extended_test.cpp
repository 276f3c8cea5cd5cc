// SoftExt gives the x87's bits. Where long double is the x87's 80-bit type, every operation is
// compared with it on crafted and random operands; everywhere, a table of results taken from
// the x87 is checked for SoftExt and for Ext.
#include "arith/extended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
#define PLOVA_TEST_X87 1
#else
#define PLOVA_TEST_X87 0
#endif

namespace plova {
namespace {

std::uint64_t bits_of(double d) {
    return bit_cast<std::uint64_t>(d);
}

double from_bits(std::uint64_t b) {
    return bit_cast<double>(b);
}

constexpr std::int32_t INT32_MIN_ = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t INT64_MIN_ = std::numeric_limits<std::int64_t>::min();

// Compile-time construction, for constants.
static_assert(static_cast<double>(SoftExt::from_parts(3, -1)) == 1.5);
static_assert(SoftExt::from_parts(0x3c686fce202686b5, -62).significand() == 0xf1a1bf38809a1ad4);
static_assert(SoftExt(-0.0).signbit() && SoftExt(-0.0) == SoftExt{});

// ---------------------------------------------------------------------------------------------
// The 128-bit helpers, portable forms included.

TEST(ExtendedWideInteger, ProductsInFull) {
    struct Case {
        std::uint64_t a, b, hi, lo;
    };
    const Case cases[] = {
        {0, 0xffffffffffffffff, 0, 0},
        {1, 0xffffffffffffffff, 0, 0xffffffffffffffff},
        {0xffffffffffffffff, 0xffffffffffffffff, 0xfffffffffffffffe, 1},
        {0x8000000000000000, 0x8000000000000000, 0x4000000000000000, 0},
        {0x00000000ffffffff, 0x00000000ffffffff, 0, 0xfffffffe00000001},
        {0xffffffff00000000, 0x00000001ffffffff, 0x00000001fffffffd, 0x0000000100000000},
        {0x123456789abcdef0, 0x0fedcba987654321, 0x0121fa00ad77d742, 0x2236d88fe5618cf0},
    };
    for (const Case& c : cases) {
        for (const auto& p :
             {ext_detail::mul_64x64_portable(c.a, c.b), ext_detail::mul_64x64(c.a, c.b)}) {
            EXPECT_EQ(p.hi, c.hi) << std::hex << c.a << " x " << c.b;
            EXPECT_EQ(p.lo, c.lo) << std::hex << c.a << " x " << c.b;
        }
    }
#ifdef __SIZEOF_INT128__
    __extension__ using u128 = unsigned __int128;
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
        const u128 p = static_cast<u128>(a) * b;
        const auto q = ext_detail::mul_64x64_portable(a, b);
        ASSERT_EQ(q.hi, static_cast<std::uint64_t>(p >> 64)) << std::hex << a << " x " << b;
        ASSERT_EQ(q.lo, static_cast<std::uint64_t>(p)) << std::hex << a << " x " << b;
    }
#endif
}

// Dividends built as q x v + r with r < v, so the quotient and remainder are known.
TEST(ExtendedWideInteger, DivisionByANormalisedDivisor) {
    auto check = [](std::uint64_t q, std::uint64_t v, std::uint64_t r) {
        auto [hi, lo] = ext_detail::mul_64x64_portable(q, v);
        lo += r;
        hi += lo < r ? 1 : 0;
        std::uint64_t rem = ~std::uint64_t{0};
        const std::uint64_t quotient = ext_detail::div_128_64(hi, lo, v, &rem);
        return quotient == q && rem == r;
    };
    const std::uint64_t edge[] = {0,
                                  1,
                                  2,
                                  0x7fffffff,
                                  0x80000000,
                                  0xffffffff,
                                  0x100000000,
                                  0x8000000000000000,
                                  0xfffffffeffffffff,
                                  0xfffffffffffffffe,
                                  0xffffffffffffffff};
    const std::uint64_t divisors[] = {0x8000000000000000, 0x8000000000000001, 0x80000000ffffffff,
                                      0x8000000100000000, 0xffffffff00000000, 0xfffffffeffffffff,
                                      0xffffffffffffffff, 0xc000000000000001};
    for (std::uint64_t v : divisors) {
        for (std::uint64_t q : edge) {
            for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, v >> 1, v - 1}) {
                EXPECT_TRUE(check(q, v, r)) << std::hex << q << " " << v << " " << r;
            }
        }
    }
    std::mt19937_64 rng(2);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t v = rng() | 0x8000000000000000;
        const std::uint64_t q = rng() >> (rng() % 64);
        const std::uint64_t r = rng() % v;
        ASSERT_TRUE(check(q, v, r)) << std::hex << q << " " << v << " " << r;
    }
}

// ---------------------------------------------------------------------------------------------
// Results taken from the x87 (long double on x86-64, precision control at 64 bits).

// An operand or a result: the bits of a double (D), significand x 2^exponent, negated when
// `negative` (X), a 64-bit integer (I) or the comparison outcomes ==, !=, <, <=, >, >= as bits
// 0 to 5 (C). A finite nonzero 64-bit result is given as X with its significand's top bit set,
// any other as the double it converts to.
struct Val {
    enum Tag : std::uint8_t { NONE, DOUBLE, EXT, INT, MASK };
    Tag tag = NONE;
    std::uint64_t bits = 0;
    std::int32_t exponent = 0;
    bool negative = false;
    friend bool operator==(const Val&, const Val&) = default;
};

constexpr Val D(std::uint64_t bits) {
    return {Val::DOUBLE, bits, 0, false};
}
constexpr Val X(std::uint64_t significand, std::int32_t exponent) {
    return {Val::EXT, significand, exponent, false};
}
constexpr Val I(std::int64_t v) {
    return {Val::INT, static_cast<std::uint64_t>(v), 0, false};
}
constexpr Val C(std::uint64_t mask) {
    return {Val::MASK, mask, 0, false};
}
constexpr Val operator-(Val v) {
    v.negative = !v.negative;
    return v;
}

std::ostream& operator<<(std::ostream& os, const Val& v) {
    char text[80] = "none";
    const auto b = static_cast<unsigned long long>(v.bits);
    switch (v.tag) {
    case Val::NONE:
        break;
    case Val::DOUBLE:
        std::snprintf(text, sizeof text, "D(0x%016llx)", b);
        break;
    case Val::EXT:
        std::snprintf(text, sizeof text, "%sX(0x%016llx, %d)", v.negative ? "-" : "", b,
                      static_cast<int>(v.exponent));
        break;
    case Val::INT:
        std::snprintf(text, sizeof text, "I(%lld)", static_cast<long long>(b));
        break;
    case Val::MASK:
        std::snprintf(text, sizeof text, "C(%llu)", b);
        break;
    }
    return os << text;
}

// Operations: + - * / give the 64-bit result; a, m, q the double nearest it of a + b, a * b,
// a / b; d and n convert a and -a to double; i and l truncate a to 32 and 64 bits; c compares.
struct PinnedCase {
    char op;
    Val a;
    Val b;
    Val expected;
};

// clang-format off
const PinnedCase PINNED[] = {
    // (double)(a + b): read positions advancing by a ratio, sums whose 64-bit rounding makes
    // a tie for the double (double rounding), overflow, signed zeros, specials.
    {'a', D(0x0000000000000000), D(0x3ff0f38f92d97963), D(0x3ff0f38f92d97963)},
    {'a', D(0x408f440000000000), D(0x3ff0f38f92d97963), D(0x408f4c79c7c96cbd)},
    {'a', D(0x40e5887fffffffff), D(0x3fee3437e7101344), D(0x40e5889e3437e70f)},
    {'a', D(0x4270000000000400), D(0x3ff0f38f92d97963), D(0x42700000000014f4)},
    {'a', D(0x419d6f34547df3b6), D(0x3fee3437e7101344), D(0x419d6f3458447ab3)},
    {'a', D(0x432fffffffffffff), D(0x3ff0f38f92d97963), D(0x4330000000000001)},
    {'a', D(0x3ff0000000000000), D(0x3ca0000000000001), D(0x3ff0000000000000)},
    {'a', D(0x3ff0000000000000), D(0x3ca0000000000000), D(0x3ff0000000000000)},
    {'a', D(0x3ff0000000000001), D(0x3ca0000000000000), D(0x3ff0000000000002)},
    {'a', D(0x3ff0000000000000), D(0xbc90000000000001), D(0x3ff0000000000000)},
    {'a', D(0x3ff0000000000000), D(0x3ca0020000000000), D(0x3ff0000000000000)},
    {'a', D(0x7e37e43c8800759c), D(0x01a56e1fc2f8f359), D(0x7e37e43c8800759c)},
    {'a', D(0x7fefffffffffffff), D(0x7c90000000000000), D(0x7ff0000000000000)},
    {'a', D(0x7fefffffffffffff), D(0x7c80000000000000), D(0x7fefffffffffffff)},
    {'a', D(0x7fefffffffffffff), D(0x7c8fffffffffffff), D(0x7ff0000000000000)},
    {'a', D(0xffefffffffffffff), D(0xfc90000000000000), D(0xfff0000000000000)},
    {'a', D(0x0000000000000001), D(0x8000000000000001), D(0x0000000000000000)},
    {'a', D(0x8000000000000000), D(0x8000000000000000), D(0x8000000000000000)},
    {'a', D(0x0000000000000000), D(0x8000000000000000), D(0x0000000000000000)},
    {'a', D(0x0010000000000000), D(0x8000000000000001), D(0x000fffffffffffff)},
    {'a', D(0x400c000000000000), D(0xc00c000000000000), D(0x0000000000000000)},
    {'a', D(0x7ff0000000000000), D(0xfff0000000000000), D(0xfff8000000000000)},
    {'a', D(0x7ff0000000000000), D(0x3ff0000000000000), D(0x7ff0000000000000)},
    {'a', D(0x7ff8000000000000), D(0x3ff0000000000000), D(0x7ff8000000000000)},
    // 64-bit sums: ties at the rounding point (even and odd), carries into the next binade,
    // wide gaps (sticky bits), exact and near cancellation, signed zeros, 64-bit integers.
    {'+', X(0x8000000000000000, 0), D(0x3fe0000000000000), X(0x8000000000000000, 0)},
    {'+', X(0x8000000000000001, 0), D(0x3fe0000000000000), X(0x8000000000000002, 0)},
    {'+', X(0x8000000000000000, 0), X(0x8000000000000001, -64), X(0x8000000000000001, 0)},
    {'+', X(0x8000000000000001, 0), X(0xffffffffffffffff, -65), X(0x8000000000000001, 0)},
    {'+', X(0xffffffffffffffff, 0), D(0x3ff0000000000000), X(0x8000000000000000, 1)},
    {'+', X(0xffffffffffffffff, 0), D(0x3fe0000000000000), X(0x8000000000000000, 1)},
    {'+', X(0xfffffffffffffffe, 0), D(0x3ff8000000000000), X(0x8000000000000000, 1)},
    {'+', X(0xffffffffffffffff, 0), X(0xffffffffffffffff, 0), X(0xffffffffffffffff, 1)},
    {'+', X(0xffffffffffffffff, 0), X(0xffffffffffffffff, -1), X(0xbfffffffffffffff, 1)},
    {'+', D(0x3ff0000000000000), D(0x3bf0000000000000), X(0x8000000000000000, -63)},
    {'+', D(0x3ff0000000000000), D(0x3bf0000000010000), X(0x8000000000000001, -63)},
    {'+', D(0x3ff0000000000000), D(0x3be0000000000000), X(0x8000000000000000, -63)},
    {'+', D(0x3ff0000000000000), D(0x3370000000000000), X(0x8000000000000000, -63)},
    {'+', D(0x3ff0000000000000), D(0xb370000000000000), X(0x8000000000000000, -63)},
    {'+', D(0x3ff0000000000000), D(0xbbe0000000000000), X(0x8000000000000000, -63)},
    {'+', D(0x3ff0000000000000), D(0xbbe0000000000001), X(0xffffffffffffffff, -64)},
    {'+', D(0x3ff0000000000000), X(0xffffffffffffffff, -130), X(0x8000000000000000, -63)},
    {'+', X(0x8000000000000000, 0), -X(0xffffffffffffffff, -66), X(0x8000000000000000, 0)},
    {'+', X(0x8000000000000000, 0), -X(0x8000000000000000, -65), X(0x8000000000000000, 0)},
    {'+', X(0x8000000000000000, 0), -X(0x8000000000000001, -65), X(0xffffffffffffffff, -1)},
    {'+', X(0x8000000000000000, 0), -X(0x8000000000000001, -64), X(0xffffffffffffffff, -1)},
    {'+', D(0x7e37e43c8800759c), D(0x01a56e1fc2f8f359), X(0xbf21e44003ace000, 933)},
    {'+', D(0xfe37e43c8800759c), D(0x01a56e1fc2f8f359), -X(0xbf21e44003ace000, 933)},
    {'+', D(0x0000000000000001), D(0x3ff0000000000000), X(0x8000000000000000, -63)},
    {'-', X(0x8000000000000001, 0), X(0x8000000000000000, 0), X(0x8000000000000000, -63)},
    {'-', X(0xc000000000000001, 0), X(0xc000000000000000, 0), X(0x8000000000000000, -63)},
    {'-', X(0x8000000000000000, 1), X(0xffffffffffffffff, 0), X(0x8000000000000000, -63)},
    {'-', X(0x8000000000000000, 2), X(0xffffffffffffffff, 0), X(0x8000000000000000, 1)},
    {'-', X(0x8000000000000000, 3), X(0xffffffffffffffff, 0), X(0xc000000000000000, 2)},
    {'-', D(0x3ff0000000000001), D(0x3ff0000000000000), X(0x8000000000000000, -115)},
    {'-', D(0x3fb999999999999a), D(0x3fb999999999999a), D(0x0000000000000000)},
    {'-', D(0xbfb999999999999a), D(0xbfb999999999999a), D(0x0000000000000000)},
    {'-', D(0x3fb999999999999a), D(0x3fd3333333333334), -X(0xccccccccccccd800, -66)},
    {'-', D(0x3ff0f38f92d97963), D(0x3fee3437e7101344), X(0xecb9cfa8b7e08000, -67)},
    {'-', D(0x8000000000000000), D(0x0000000000000000), D(0x8000000000000000)},
    {'-', D(0x0000000000000000), D(0x0000000000000000), D(0x0000000000000000)},
    {'-', D(0x8000000000000000), D(0x8000000000000000), D(0x0000000000000000)},
    {'+', D(0x8000000000000000), D(0x8000000000000000), D(0x8000000000000000)},
    {'+', D(0x8000000000000000), D(0x0000000000000000), D(0x0000000000000000)},
    {'+', D(0x4004000000000000), D(0xc004000000000000), D(0x0000000000000000)},
    {'-', I(7), D(0x401c000000000000), D(0x0000000000000000)},
    {'+', D(0x8000000000000000), D(0x4014000000000000), X(0xa000000000000000, -61)},
    {'-', D(0x4014000000000000), D(0x8000000000000000), X(0xa000000000000000, -61)},
    {'-', I(9223372036854775807), I(INT64_MIN), X(0xffffffffffffffff, 0)},
    {'+', I(INT64_MIN), D(0xbfe0000000000000), -X(0x8000000000000000, 0)},
    {'+', I(9223372036854775807), D(0x3fe0000000000000), X(0xffffffffffffffff, -1)},
    {'+', I(9223372036854775807), D(0xbfe0000000000000), X(0xfffffffffffffffd, -1)},
    {'-', I(9223372036854775807), D(0x3ff8000000000000), X(0xfffffffffffffffb, -1)},
    // Products of two doubles (106 exact bits), integers times doubles, 64-bit values.
    {'*', D(0x3ff0f38f92d97963), D(0x3ff0f38f92d97963), X(0x8facd61e3eb6022b, -63)},
    {'*', D(0x3fee3437e7101344), D(0x3ff0f38f92d97963), X(0x80000000000002bd, -63)},
    {'*', D(0x3fb999999999999a), D(0x4008000000000000), X(0x9999999999999c00, -65)},
    {'*', D(0x3fb999999999999a), D(0x3fb999999999999a), X(0xa3d70a3d70a3dc29, -70)},
    {'*', D(0x3ff0000000000001), D(0x3fefffffffffffff), X(0x8000000000000400, -63)},
    {'*', D(0x3ff0000000000001), D(0x3ff0000000000001), X(0x8000000000001000, -63)},
    {'*', D(0x3ff0000000100000), D(0x3ff0000000100000), X(0x8000000100000000, -63)},
    {'*', D(0x3ff0000000100000), D(0x3fefffffffe00000), X(0xffffffffffffffff, -64)},
    {'*', D(0x3ff0000000180000), D(0x3ff0000000200000), X(0x80000001c0000002, -63)},
    {'*', I(2147483647), D(0x3fe6a09e667f3bcd), X(0xb504f3328fd48198, -33)},
    {'*', I(-32768), D(0x3fe45f306dc9c883), -X(0xa2f9836e4e441800, -49)},
    {'*', I(8388607), D(0xbfc5555555555555), -X(0xaaaaa955555552ab, -43)},
    {'*', I(-2147483648), D(0x3ff0f38f92d97963), -X(0x879c7c96cbcb1800, -32)},
    {'*', I(9223372036854775807), D(0x3fee3437e7101344), X(0xf1a1bf38809a1ffe, -1)},
    {'*', I(-123456789012345), D(0x3e7ad7f29abcaf48), -X(0xbc614ee6b74ddd21, -40)},
    {'*', X(0xffffffffffffffff, 0), X(0xffffffffffffffff, 0), X(0xfffffffffffffffe, 64)},
    {'*', X(0xffffffffffffffff, 0), X(0x8000000000000001, 0), X(0x8000000000000000, 64)},
    {'*', X(0x3c686fce202686b5, -62), D(0x3ff0f38f92d97963), X(0xffffffffffffffff, -64)},
    {'*', X(0x3c686fce202686b5, -62), D(0x40e5888000000000), X(0xa298db70c169b2f6, -48)},
    {'*', D(0x16687e92154ef7ac), D(0x2704a8729fc3ddb7), X(0xfd00b89747823604, -1127)},
    {'*', D(0x7e37e43c8800759c), D(0x4202a05f20000000), X(0xde81e40a034bd29a, 966)},
    {'*', D(0x8000000000000000), D(0x4008000000000000), D(0x8000000000000000)},
    {'*', D(0x8000000000000000), D(0x8000000000000000), D(0x0000000000000000)},
    {'*', D(0x0000000000000000), D(0x7ff0000000000000), D(0xfff8000000000000)},
    {'*', D(0xc000000000000000), D(0x7ff0000000000000), D(0xfff0000000000000)},
    {'*', D(0x7ff8000000000000), D(0x0000000000000000), D(0x7ff8000000000000)},
    {'*', I(0), D(0xbff8000000000000), D(0x8000000000000000)},
    // (double)(a * b): double rounding, subnormal and infinite results.
    {'m', D(0x3ff0f38f92d97963), D(0x3ff0f38f92d97963), D(0x3ff1f59ac3c7d6c0)},
    {'m', D(0x3ff0000000000001), D(0x3fefffffffffffff), D(0x3ff0000000000000)},
    {'m', D(0x3fb999999999999a), D(0x4008000000000000), D(0x3fd3333333333334)},
    {'m', D(0x16687e92154ef7ac), D(0x2704a8729fc3ddb7), D(0x00000000000007e8)},
    {'m', D(0x01a56e1fc2f8f359), D(0x3bc79ca10c924223), D(0x00000000000007e8)},
    {'m', D(0x0170000000000000), D(0x3b48000000000000), D(0x0000000000000001)},
    {'m', D(0x0170000000000000), D(0x3b58000000000000), D(0x0000000000000002)},
    {'m', D(0x0170000000000000), D(0x3b4fffffffffffff), D(0x0000000000000001)},
    {'m', D(0x1e60000000000001), D(0x1e5fffffffffffff), D(0x0000000000000001)},
    {'m', D(0x0000000000000010), D(0x3f50000000000000), D(0x0000000000000000)},
    {'m', D(0x7e37e43c8800759c), D(0x4202a05f20000000), D(0x7ff0000000000000)},
    {'m', D(0x7fefffffffffffff), D(0x3ff0000000000001), D(0x7ff0000000000000)},
    {'m', D(0x7fefffffffffffff), D(0xbff0000000000001), D(0xfff0000000000000)},
    {'m', D(0x5fefffffffffffff), D(0x5ff0000000000001), D(0x7ff0000000000000)},
    {'m', D(0x96687e92154ef7ac), D(0x16687e92154ef7ac), D(0x8000000000000000)},
    {'m', I(2147483647), D(0x3fee3437e7101344), D(0x41de3437e6d3aad4)},
    // Quotients, among them two whose remainders lie just below and just above half.
    {'/', D(0x3ff0000000000000), D(0x4008000000000000), X(0xaaaaaaaaaaaaaaab, -65)},
    {'/', D(0x4000000000000000), D(0x4008000000000000), X(0xaaaaaaaaaaaaaaab, -64)},
    {'/', D(0x3ff0000000000000), D(0x4024000000000000), X(0xcccccccccccccccd, -67)},
    {'/', D(0xc01c000000000000), D(0x3ff0f38f92d97963), -X(0xd36d87517086d77a, -61)},
    {'/', D(0x3ff0000000000000), X(0xffffffffffffffff, -64), X(0x8000000000000001, -63)},
    {'/', X(0xffffffffffffffff, 0), X(0x8000000000000001, 0), X(0xfffffffffffffffd, -63)},
    {'/', X(0x8000000000000001, 0), X(0xffffffffffffffff, 0), X(0x8000000000000002, -64)},
    {'/', I(9223372036854775807), I(3), X(0xaaaaaaaaaaaaaaa9, -2)},
    {'/', X(0xc81e346a4e1c98c4, 0), X(0xf95b929e9a9a80fd, 0), X(0xcd72dae80c26ce2a, -64)},
    {'/', X(0xd3eec1a2d17b709b, 0), X(0xe8a8529f035efa25, 0), X(0xe93220873f02b72a, -64)},
    {'/', D(0x3ff0000000000000), D(0x0000000000000000), D(0x7ff0000000000000)},
    {'/', D(0xbff0000000000000), D(0x0000000000000000), D(0xfff0000000000000)},
    {'/', D(0x0000000000000000), D(0x0000000000000000), D(0xfff8000000000000)},
    {'/', D(0x0000000000000000), D(0xc014000000000000), D(0x8000000000000000)},
    {'/', D(0x7ff0000000000000), D(0x7ff0000000000000), D(0xfff8000000000000)},
    {'/', D(0xc008000000000000), D(0x7ff0000000000000), D(0x8000000000000000)},
    {'/', D(0x7ff0000000000000), D(0x8000000000000000), D(0xfff0000000000000)},
    {'/', D(0x0000000000000001), D(0x4008000000000000), X(0xaaaaaaaaaaaaaaab, -1139)},
    {'q', D(0x0000000000000001), D(0x4008000000000000), D(0x0000000000000000)},
    {'q', D(0x0000000000000002), D(0x4008000000000000), D(0x0000000000000001)},
    {'q', D(0x01a56e1fc2f8f359), D(0x4415af1d78b58c40), D(0x00000000000007e8)},
    {'q', D(0x3ff0000000000000), D(0x4008000000000000), D(0x3fd5555555555555)},
    {'q', D(0x7e37e43c8800759c), D(0x3ddb7cdfd9d7bdbb), D(0x7ff0000000000000)},
    // 64-bit values to double: ties, carries, overflow, subnormals down to 2^-1075.
    {'d', X(0x8000000000000400, 0), {}, D(0x43e0000000000000)},
    {'d', X(0x8000000000000c00, 0), {}, D(0x43e0000000000002)},
    {'d', X(0x8000000000000401, 0), {}, D(0x43e0000000000001)},
    {'d', X(0x80000000000003ff, 0), {}, D(0x43e0000000000000)},
    {'d', X(0xfffffffffffffc00, 0), {}, D(0x43f0000000000000)},
    {'d', X(0xfffffffffffffbff, 0), {}, D(0x43efffffffffffff)},
    {'d', X(0xffffffffffffffff, 960), {}, D(0x7ff0000000000000)},
    {'d', X(0xfffffffffffffbff, 960), {}, D(0x7fefffffffffffff)},
    {'d', X(0xfffffffffffffc00, 960), {}, D(0x7ff0000000000000)},
    {'d', X(0x8000000000000000, 961), {}, D(0x7ff0000000000000)},
    {'d', X(0x8000000000000000, 962), {}, D(0x7ff0000000000000)},
    {'d', X(0x8000000000000000, -1086), {}, D(0x0008000000000000)},
    {'d', X(0x8000000000000000, -1138), {}, D(0x0000000000000000)},
    {'d', X(0x8000000000000001, -1138), {}, D(0x0000000000000001)},
    {'d', X(0xffffffffffffffff, -1139), {}, D(0x0000000000000000)},
    {'d', X(0x8000000000000000, -1139), {}, D(0x0000000000000000)},
    {'d', X(0xc000000000000000, -1137), {}, D(0x0000000000000002)},
    {'d', X(0xa000000000000000, -1137), {}, D(0x0000000000000001)},
    {'d', X(0xffffffffffffffff, -1086), {}, D(0x0010000000000000)},
    {'d', X(0xfffffffffffff800, -1087), {}, D(0x0008000000000000)},
    {'d', X(0xfffffffffffffc00, -1087), {}, D(0x0008000000000000)},
    {'d', X(0x8000000000000001, -2000), {}, D(0x0000000000000000)},
    {'d', X(0x8000000000000001, 5000), {}, D(0x7ff0000000000000)},
    {'d', -X(0x8000000000000000, -1137), {}, D(0x8000000000000001)},
    {'d', -X(0x8000000000000000, -1200), {}, D(0x8000000000000000)},
    // NaNs: a signalling one is made quiet; of two, the larger payload wins, the positive on
    // a tie; the second operand of a difference keeps its sign.
    {'d', D(0x7ff0000000000001), {}, D(0x7ff8000000000001)},
    {'n', D(0x7ff8000000000005), {}, D(0xfff8000000000005)},
    {'n', D(0x8000000000000000), {}, D(0x0000000000000000)},
    {'n', X(0x8000000000000001, -63), {}, D(0xbff0000000000000)},
    {'+', D(0x7ff8000000000001), D(0xfff8000000000001), D(0x7ff8000000000001)},
    {'*', D(0xfff8000000000001), D(0x7ff8000000000001), D(0x7ff8000000000001)},
    {'/', D(0xfff8000000000002), D(0x7ff8000000000001), D(0xfff8000000000002)},
    {'-', D(0x3ff0000000000000), D(0xfff8000000000003), D(0xfff8000000000003)},
    {'-', D(0x7ff0000000000001), D(0x7ff8000000000000), D(0x7ff8000000000001)},
    {'+', D(0x7ff0000000000000), D(0xfff8000000000007), D(0xfff8000000000007)},
    // Truncation toward zero.
    {'i', D(0x4007333333333333), {}, I(2)},
    {'i', D(0xc007333333333333), {}, I(-2)},
    {'i', D(0x3feff7ced916872b), {}, I(0)},
    {'i', D(0xbfe0000000000000), {}, I(0)},
    {'i', D(0x41dfffffffe00000), {}, I(2147483647)},
    {'i', D(0xc1e0000000180000), {}, I(-2147483648)},
    {'i', X(0xfffffffffffffc00, -33), {}, I(2147483647)},
    {'i', D(0x8000000000000000), {}, I(0)},
    {'l', D(0x43d0000000000001), {}, I(4611686018427388928)},
    {'l', D(0xc3e0000000000000), {}, I(INT64_MIN)},
    {'l', X(0xffffffffffffffff, -1), {}, I(9223372036854775807)},
    {'l', -X(0xffffffffffffffff, -1), {}, I(-9223372036854775807)},
    {'l', D(0xc19d6f3457f2b021), {}, I(-123456789)},
    {'l', X(0x8000000000000001, -2), {}, I(2305843009213693952)},
    {'l', D(0x01a56e1fc2f8f359), {}, I(0)},
    // Comparisons.
    {'c', D(0x3ff0000000000000), D(0x3ff0000000000000), C(41)},
    {'c', D(0x0000000000000000), D(0x8000000000000000), C(41)},
    {'c', D(0x7ff8000000000000), D(0x7ff8000000000000), C(2)},
    {'c', D(0x7ff8000000000000), D(0x3ff0000000000000), C(2)},
    {'c', X(0x8000000000000001, -63), D(0x3ff0000000000000), C(50)},
    {'c', D(0x3ff0000000000000), X(0x8000000000000001, -63), C(14)},
    {'c', X(0xffffffffffffffff, -64), D(0x3ff0000000000000), C(14)},
    {'c', D(0xfff0000000000000), D(0xffefffffffffffff), C(14)},
    {'c', D(0x7ff0000000000000), D(0x7ff0000000000000), C(41)},
    {'c', D(0xbff0000000000000), D(0x0000000000000000), C(14)},
    {'c', D(0xbff0000000000000), D(0xc000000000000000), C(50)},
    {'c', D(0x0000000000000001), D(0x8000000000000000), C(50)},
    {'c', I(-5), D(0xc014000000000000), C(41)},
    {'c', X(0x8000000000000000, 2000), D(0x7ff0000000000000), C(14)},
    {'c', -X(0x8000000000000000, -2000), D(0x8000000000000000), C(14)},
    // Random operands whose results differ from the correctly rounded double, then random ones.
    {'m', D(0xc017e11a76012d59), D(0x3fe2e721245b5511), D(0xc00c36312952622a)},
    {'m', D(0xbfc1cde2368540e9), D(0xbfc7857a2ae99af8), D(0x3f9a2c7c88620522)},
    {'m', D(0xbff25de3ada28da2), D(0x3fe313e6b064aaf8), D(0xbfe5e656acb470c0)},
    {'m', D(0x3fffbe5df49e42a0), D(0x40135a02cc0c34e0), D(0x40233251f7cd86c2)},
    {'a', D(0x412b2f734b83cbb9), D(0x3f4603851fffd8c6), D(0x412b2f734bdbd9ce)},
    {'a', D(0x4085c43a205dc8cd), D(0xbd2ffdbc78d556d5), D(0x4085c43a205dc8cc)},
    {'a', D(0x40b1b05186bf6622), D(0xbe23290008618b62), D(0x40b1b05186bf5c8e)},
    {'a', D(0x403e420e5fdbf8be), D(0xbdf29bb7ff79118a), D(0x403e420e5fdacf02)},
    {'q', D(0x3fe3e19bba45de54), D(0xbfd95d0c9c66bfa6), D(0xbff91556d11aebc6)},
    {'q', D(0xc012c3d796b7213d), D(0x40030271e7824e9f), D(0xbfff969ddf13e396)},
    {'+', D(0x3fcd69d9248c9acc), D(0xbb94c07b5a03066d), X(0xeb4ec92464d66000, -66)},
    {'a', D(0x4026e743410b5f10), D(0x3ff65ff471de3bca), D(0x4029b341cf472689)},
    {'-', D(0x3ff23b4ee95a3cc5), D(0xbce0564b598233a8), X(0x91da774ad1e66959, -63)},
    {'m', D(0xc029ef72580a2349), D(0xbfc1a42039664296), D(0x3ffc98740d80a73d)},
    {'*', D(0x3fc62440ac614172), D(0x3c8bbf180a2c2291), X(0x99967cad8a97cb2f, -120)},
    {'q', D(0x40c8f772a97a5028), D(0xbfd759871a1e8794), D(0xc0e11ba1bdb82ecd)},
    {'/', D(0x3fc5deab84059d9e), D(0xbe5cb42378c94ecb), -X(0xc30cfa307e9f9880, -41)},
    {'a', D(0x400ae5be11cf1912), D(0xc01778606e1eb335), D(0xc0040b02ca6e4d58)},
    {'+', D(0x3fae58fd1c212d22), D(0xbc2aff6caef90c88), X(0xf2c7e8e109690f28, -68)},
    {'m', D(0xbfe5497cabfe190c), D(0x401080e241f5663c), D(0xc005f4f597200efe)},
    {'-', D(0x4025fb9a90e61f7d), D(0x3c1dd259a4d1ad6a), X(0xafdcd48730fbe800, -60)},
    {'q', D(0xc0edd26c3ea5ba28), D(0xbfe362462e03095e), D(0x40f89daa9542baf6)},
    {'*', D(0x402e501b73ab8ef1), D(0xbeff3a8fb264d13c), -X(0xeca89f463cfc8387, -75)},
    {'a', D(0xbfe8e1c29dc6a7c5), D(0xc01c4e443d54ac01), D(0xc01f6a7c910d80fa)},
    {'/', D(0x3fa8992eab921e4a), D(0x3d260c424d8c3614), X(0x8ece9361479a141c, -23)},
    {'m', D(0x400b52d6b2e33f90), D(0x3fb81f8556b2da52), D(0x3fd4990b207b6b87)},
};
// clang-format on

template <class T> T scaled(std::uint64_t significand, int exponent) {
    if constexpr (std::is_same_v<T, SoftExt>) {
        return SoftExt::from_parts(significand, exponent);
    } else {
        return std::ldexp(static_cast<T>(significand), exponent);
    }
}

template <class T> T make(const Val& v) {
    switch (v.tag) {
    case Val::DOUBLE:
        return T{from_bits(v.bits)};
    case Val::INT:
        return static_cast<T>(static_cast<std::int64_t>(v.bits));
    case Val::EXT: {
        const T x = scaled<T>(v.bits, v.exponent);
        return v.negative ? -x : x;
    }
    default:
        return T{0.0};
    }
}

Val as_val(SoftExt x) {
    if (x.significand() == 0) return D(bits_of(static_cast<double>(x)));
    const Val v = X(x.significand(), x.exponent());
    return x.signbit() ? -v : v;
}

[[maybe_unused]] Val as_val(long double x) {
    if (x == 0 || !std::isfinite(x)) return D(bits_of(static_cast<double>(x)));
    int e = 0;
    const long double m = std::frexp(std::fabs(x), &e); // [0.5, 1)
    const Val v = X(static_cast<std::uint64_t>(std::ldexp(m, 64)), e - 64);
    return x < 0 ? -v : v;
}

template <class T> Val evaluate(const PinnedCase& c) {
    const T a = make<T>(c.a);
    const T b = make<T>(c.b);
    switch (c.op) {
    case '+':
        return as_val(a + b);
    case '-':
        return as_val(a - b);
    case '*':
        return as_val(a * b);
    case '/':
        return as_val(a / b);
    case 'a':
        return D(bits_of(static_cast<double>(a + b)));
    case 'm':
        return D(bits_of(static_cast<double>(a * b)));
    case 'q':
        return D(bits_of(static_cast<double>(a / b)));
    case 'd':
        return D(bits_of(static_cast<double>(a)));
    case 'n':
        return D(bits_of(static_cast<double>(-a)));
    case 'i':
        return I(static_cast<std::int32_t>(a));
    case 'l':
        return I(static_cast<std::int64_t>(a));
    case 'c':
        return C(unsigned{a == b} | unsigned{a != b} << 1 | unsigned{a < b} << 2 |
                 unsigned{a <= b} << 3 | unsigned{a > b} << 4 | unsigned{a >= b} << 5);
    default:
        return Val{};
    }
}

template <class T> void check_pinned_table(const char* type) {
    for (const PinnedCase& c : PINNED)
        EXPECT_EQ(evaluate<T>(c), c.expected) << type << ": " << c.a << " " << c.op << " " << c.b;
}

TEST(ExtendedPinned, TableHoldsForSoftExtAndExt) {
    check_pinned_table<SoftExt>("SoftExt");
    if constexpr (!std::is_same_v<Ext, SoftExt>) check_pinned_table<Ext>("Ext");
}

// A note rises by repeated multiplication, each step stored as a double: by the double nearest
// 2^(1/12), and down by its reciprocal rounded to 64 bits (4352851970946926261 x 2^-62).
template <class T> double steps(T factor, int count) {
    double x = 1.0;
    for (int i = 0; i < count; ++i)
        x = static_cast<double>(T{x} * factor);
    return x;
}

template <class T> void check_semitone_steps(T down, const char* type) {
    const T up{1.0594630943592953};
    EXPECT_EQ(bits_of(steps(up, 12)), 0x4000000000000002u) << type;   // 2.000000000000001
    EXPECT_EQ(bits_of(steps(down, 12)), 0x3fdffffffffffffau) << type; // 0.49999999999999967
    EXPECT_EQ(bits_of(steps(down, 24)), 0x3fcffffffffffff5u) << type; // 0.2499999999999997
}

TEST(ExtendedPinned, TwelveSemitonesMakeAnOctave) {
    check_semitone_steps(SoftExt::from_parts(0x3c686fce202686b5, -62), "SoftExt");
    check_semitone_steps(ext_from_parts(0x3c686fce202686b5, -62), "Ext");
}

// A read position advancing by a ratio: pos = (double)(pos + ratio), 100,000 times. The second
// ratio makes the 64-bit sum a tie for double rounding at 7,730 of the steps.
template <class T> double advance(double ratio) {
    double pos = 0.0;
    for (int i = 0; i < 100000; ++i)
        pos = static_cast<double>(T{pos} + T{ratio});
    return pos;
}

TEST(ExtendedPinned, ReadPositionsAdvance) {
    struct Case {
        std::uint64_t ratio, position;
    };
    const Case cases[] = {
        {0x3ff0f38f92d97963, 0x40f9dda4f372d5fe},
        {0x3ff0f38f92d02fff, 0x40f9dda4f364be51},
        {0x3fee3437e7101343, 0x40f70b36e679669f},
        {0x3fe6a09e667f3bcd, 0x40f1436ad992de2a},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits_of(advance<SoftExt>(from_bits(c.ratio))), c.position) << std::hex << c.ratio;
        EXPECT_EQ(bits_of(advance<Ext>(from_bits(c.ratio))), c.position) << std::hex << c.ratio;
    }
}

// The shapes of expression the converter writes: doubles and integers mixed with T.
template <class T> double mixed(double x, double s, std::int32_t v, std::int64_t n) {
    const T w = T{x} * v;
    T acc = s + w * v;
    acc = acc - static_cast<T>(n) / T{3.0};
    if (acc < 0.0) acc = -acc;
    acc += w;
    acc -= w;
    return static_cast<double>((T{1.0} - x) * acc);
}

TEST(ExtendedPinned, MixedExpressions) {
    struct Case {
        double x, s;
        std::int32_t v;
        std::int64_t n;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0.3, 1.5, 12345, 1000000007, 0x41a8001705555555},
        {-0.7071067811865476, -2.5e-3, -32768, -9007199254740993, 0x43323589d4e92c78},
        {0.9999999999999999, 1e10, 2147483647, 9223372036854775807, 0x4065555556a96137},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits_of(mixed<SoftExt>(c.x, c.s, c.v, c.n)), c.expected) << c.x;
        EXPECT_EQ(bits_of(mixed<Ext>(c.x, c.s, c.v, c.n)), c.expected) << c.x;
    }
}

TEST(ExtendedPinned, ConstantsFromParts) {
    EXPECT_EQ(as_val(SoftExt::from_parts(0x3c686fce202686b5, -62)), X(0xf1a1bf38809a1ad4, -64));
    EXPECT_EQ(as_val(ext_from_parts(0x3c686fce202686b5, -62)), X(0xf1a1bf38809a1ad4, -64));
    EXPECT_EQ(as_val(ext_from_parts(1, -1074)), X(0x8000000000000000, -1137));
    EXPECT_EQ(as_val(ext_from_parts(0xffffffffffffffff, 1000)), X(0xffffffffffffffff, 1000));
    EXPECT_EQ(as_val(ext_from_parts(0, 5)), D(0));
}

// ---------------------------------------------------------------------------------------------
// Behaviour of SoftExt's own: conversions out of range and exponents past its range.

TEST(ExtendedSoft, OutOfRangeConversionsGiveTheMostNegativeInteger) {
    struct Case {
        SoftExt value;
        std::int32_t to_int32;
        std::int64_t to_int64;
    };
    const Case cases[] = {
        {SoftExt{2147483648.0}, INT32_MIN_, 2147483648},
        {SoftExt{-2147483649.0}, INT32_MIN_, -2147483649},
        {SoftExt{-2147483648.9}, INT32_MIN_, -2147483648},
        {SoftExt{0x1p63}, INT32_MIN_, INT64_MIN_},
        {SoftExt{-0x1p63}, INT32_MIN_, INT64_MIN_},
        {SoftExt{-0x1p63} - SoftExt{0.5}, INT32_MIN_, INT64_MIN_},
        {SoftExt{-0x1p63} - SoftExt{1.0}, INT32_MIN_, INT64_MIN_},
        {SoftExt{1e300}, INT32_MIN_, INT64_MIN_},
        {SoftExt{std::numeric_limits<double>::infinity()}, INT32_MIN_, INT64_MIN_},
        {SoftExt{-std::numeric_limits<double>::infinity()}, INT32_MIN_, INT64_MIN_},
        {SoftExt{std::numeric_limits<double>::quiet_NaN()}, INT32_MIN_, INT64_MIN_},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<std::int32_t>(c.value), c.to_int32) << static_cast<double>(c.value);
        EXPECT_EQ(static_cast<std::int64_t>(c.value), c.to_int64) << static_cast<double>(c.value);
    }
}

// Magnitudes of 2^(2^28 + 1) and more become infinities, those below 2^-(2^28) zeros.
TEST(ExtendedSoft, ExponentsPastTheRangeSaturate) {
    const SoftExt largest = SoftExt::from_parts(~std::uint64_t{0}, (1 << 28) - 63);
    const SoftExt smallest = SoftExt::from_parts(1, -(1 << 28));
    EXPECT_EQ(largest.exponent(), (1 << 28) - 63);
    EXPECT_EQ(smallest.exponent(), -(1 << 28) - 63);
    EXPECT_TRUE((largest * SoftExt{-2.0}).is_inf());
    EXPECT_TRUE((largest * SoftExt{-2.0}).signbit());
    EXPECT_TRUE((largest + largest).is_inf());
    EXPECT_EQ((smallest / SoftExt{2.0}).significand(), 0u);
    EXPECT_TRUE((-smallest / SoftExt{2.0}).signbit());
    EXPECT_EQ(smallest * largest, SoftExt::from_parts(~std::uint64_t{0}, -63));
    EXPECT_TRUE(SoftExt::from_parts(1, std::numeric_limits<int>::max()).is_inf());
    EXPECT_EQ(SoftExt::from_parts(1, std::numeric_limits<int>::min()), SoftExt{});
}

#if PLOVA_TEST_X87
// ---------------------------------------------------------------------------------------------
// SoftExt against the x87's long double.

// The same value in both types, built independently from its source.
struct Num {
    SoftExt s;
    long double x;
};

Num num(double d) {
    return {SoftExt{d}, d};
}
Num num(std::int32_t v) {
    return {SoftExt{v}, static_cast<long double>(v)};
}
Num num(std::int64_t v) {
    return {SoftExt{v}, static_cast<long double>(v)};
}
Num parts(std::uint64_t significand, int exponent) {
    return {SoftExt::from_parts(significand, exponent),
            std::ldexp(static_cast<long double>(significand), exponent)};
}
Num operator-(Num a) {
    return {-a.s, -a.x};
}

// Whether s is exactly x: kind, sign, significand and exponent; NaNs by their double bits.
bool same(SoftExt s, long double x) {
    unsigned char raw[10];
    std::memcpy(raw, &x, sizeof raw);
    std::uint64_t significand = 0;
    std::uint16_t sign_exponent = 0;
    std::memcpy(&significand, raw, 8);
    std::memcpy(&sign_exponent, raw + 8, 2);
    const int field = sign_exponent & 0x7fff;
    if (s.signbit() != ((sign_exponent >> 15) != 0)) return false;
    if (field == 0x7fff) {
        if ((significand << 1) == 0) return s.is_inf();
        return s.is_nan() && bits_of(static_cast<double>(s)) == bits_of(static_cast<double>(x));
    }
    if (s.is_nan() || s.is_inf()) return false;
    if (field == 0) return significand == 0 && s.significand() == 0; // no x87 denormals here
    return s.significand() == significand && s.exponent() == field - 16383 - 63;
}

// The name of the first conversion of r that differs, or nullptr.
const char* conversion_mismatch(const Num& r) {
    if (!same(r.s, r.x)) return "value";
    if (bits_of(static_cast<double>(r.s)) != bits_of(static_cast<double>(r.x))) return "double";
    if (r.x > -2147483649.0L && r.x < 2147483648.0L) {
        if (static_cast<std::int32_t>(r.s) != static_cast<std::int32_t>(r.x)) return "int32";
        if (trunc_to_int32(r.x) != static_cast<std::int32_t>(r.x)) return "trunc_to_int32";
    } else if (static_cast<std::int32_t>(r.s) != INT32_MIN_) {
        return "int32 out of range";
    }
    if (r.x > -0x1p63L - 1.0L && r.x < 0x1p63L) {
        if (static_cast<std::int64_t>(r.s) != static_cast<std::int64_t>(r.x)) return "int64";
    } else if (static_cast<std::int64_t>(r.s) != INT64_MIN_) {
        return "int64 out of range";
    }
    return nullptr;
}

// The name of the first operation on a and b whose result differs, or nullptr.
const char* mismatch(const Num& a, const Num& b) {
    if (const char* m = conversion_mismatch(a)) return m;
    if (const char* m = conversion_mismatch(b)) return m;
    if (conversion_mismatch({a.s + b.s, a.x + b.x})) return "+";
    if (conversion_mismatch({a.s - b.s, a.x - b.x})) return "-";
    if (conversion_mismatch({a.s * b.s, a.x * b.x})) return "*";
    if (conversion_mismatch({a.s / b.s, a.x / b.x})) return "/";
    if (conversion_mismatch({-a.s, -a.x})) return "negation";
    if ((a.s == b.s) != (a.x == b.x)) return "==";
    if ((a.s != b.s) != (a.x != b.x)) return "!=";
    if ((a.s < b.s) != (a.x < b.x)) return "<";
    if ((a.s <= b.s) != (a.x <= b.x)) return "<=";
    if ((a.s > b.s) != (a.x > b.x)) return ">";
    if ((a.s >= b.s) != (a.x >= b.x)) return ">=";
    return nullptr;
}

std::string show(const Num& n) {
    char text[120];
    std::snprintf(text, sizeof text, "%La (SoftExt %s0x%016llx x 2^%d%s)", n.x,
                  n.s.signbit() ? "-" : "", static_cast<unsigned long long>(n.s.significand()),
                  n.s.exponent(),
                  n.s.is_nan()   ? " NaN"
                  : n.s.is_inf() ? " inf"
                                 : "");
    return text;
}

// The conversions above check trunc_to_int32 with fisttp where the CPU has it; this says
// which way it went, and checks fisttp itself at the edges of truncation.
TEST(ExtendedX87, TruncationByFisttp) {
#if PLOVA_HAS_FISTTP_PATH
    if (!ext_detail::HAS_FISTTP) GTEST_SKIP() << "this CPU has no SSE3, so no fisttp";
    const long double below = std::nextafter(30549.0L, 0.0L);
    const long double cases[] = {0.0L,     -0.0L,         0.5L,           -0.5L,
                                 below,    -below,        30549.0L,       -30549.0L,
                                 0x1p-70L, 2147483647.9L, -2147483648.9L, -2147483647.5L};
    for (const long double x : cases)
        EXPECT_EQ(ext_detail::trunc_by_fisttp(x), static_cast<std::int32_t>(x)) << show({{}, x});
#else
    GTEST_SKIP() << "no inline x87 assembly with this compiler";
#endif
}

// Every pair of operands in the pinned table, through every operation.
TEST(ExtendedX87, PinnedOperandsThroughEveryOperation) {
    for (const PinnedCase& c : PINNED) {
        const Num a{make<SoftExt>(c.a), make<long double>(c.a)};
        const Num b{make<SoftExt>(c.b), make<long double>(c.b)};
        const char* m = mismatch(a, b);
        EXPECT_EQ(m, nullptr) << m << ": " << show(a) << ", " << show(b);
    }
}

// Random operands in the shapes that matter: doubles and 64-bit values with significands full
// of random bits, sparse, or close to a power of two or a rounding point; integers; specials.
// The second operand of a pair lies within some 70 binades of the first, or is the first with
// its last bits changed (cancellation).
class Operands {
  public:
    explicit Operands(std::uint64_t seed) : rng_(seed) {}

    std::uint64_t bits() { return rng_(); }
    int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }

    // A significand of 64 bits with its top bit set.
    std::uint64_t significand() {
        const std::uint64_t top = std::uint64_t{1} << 63;
        switch (below(8)) {
        case 0:
            return top | (rng_() >> between(1, 63)); // sparse low bits
        case 1:
            return ~std::uint64_t{0} << below(64); // ones, then zeros
        case 2:
            return top | (rng_() & 0xff); // just above 2^63
        case 3:
            return ~(rng_() & 0xff); // just below 2^64
        case 4:
            return top | (rng_() & ~std::uint64_t{0x7ff}) | 0x400; // double tie
        case 5:
            return top | (rng_() << 11) | (rng_() & 0x7ff) >> below(12); // near a tie
        case 6:
            return top | (rng_() << below(64)); // trailing zeros
        default:
            return top | rng_();
        }
    }

    double dbl(int exponent) {
        const std::uint64_t sig = significand() >> 11;                        // 53 bits
        const double d = std::ldexp(static_cast<double>(sig), exponent - 52); // subnormals too
        return (rng_() & 1) ? -d : d;
    }

    Num special() {
        const double inf = std::numeric_limits<double>::infinity();
        const double values[] = {0.0,
                                 -0.0,
                                 inf,
                                 -inf,
                                 from_bits(0x7ff8000000000000),
                                 from_bits(0xfff8000000000000),
                                 from_bits(0x7ff0000000000001 | (rng_() & 0xfffff)),
                                 from_bits(0xfff8000000000000 | (rng_() & 0xfffff)),
                                 from_bits(0x0000000000000001),
                                 std::numeric_limits<double>::denorm_min() * below(1000),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max()};
        return num(values[below(std::size(values))]);
    }

    // A value near 2^exponent.
    Num near(int exponent) {
        const int kind = below(20);
        Num n;
        if (kind < 8) {
            n = num(dbl(std::clamp(exponent, -1074, 1023)));
        } else if (kind < 16) {
            n = parts(significand(), exponent - 63);
        } else if (kind < 18) {
            n = num(static_cast<std::int32_t>(rng_() >> between(32, 63)));
        } else if (kind < 19) {
            n = num(static_cast<std::int64_t>(rng_() >> below(64)));
        } else {
            return special();
        }
        return (rng_() & 1) ? -n : n;
    }

    // The second operand of a pair.
    Num partner(const Num& a, int exponent) {
        if (below(8) != 0 || !std::isfinite(a.x) || a.x == 0)
            return near(exponent + between(-70, 70));
        // a with its last bits changed: exact and near cancellation.
        const int unchanged = between(40, 64);
        const std::uint64_t sig = a.s.significand() ^ (unchanged == 64 ? 0 : rng_() >> unchanged);
        const Num b = parts(sig, a.s.exponent());
        return (rng_() & 1) ? b : -b;
    }

    int base_exponent() { return below(8) == 0 ? between(-1150, 1100) : between(-40, 40); }

  private:
    std::mt19937_64 rng_;
};

TEST(ExtendedX87, RandomOperandsThroughEveryOperation) {
    Operands gen(20240611);
    for (int i = 0; i < 600000; ++i) {
        const int e = gen.base_exponent();
        const Num a = gen.near(e);
        const Num b = gen.partner(a, e);
        const char* m = mismatch(a, b);
        ASSERT_EQ(m, nullptr) << m << ": " << show(a) << ", " << show(b);
    }
}

// Results fed back in, now and then stored as a double and read again.
TEST(ExtendedX87, ChainsOfOperations) {
    Operands gen(7);
    for (int chain = 0; chain < 300; ++chain) {
        Num v = gen.near(gen.between(-20, 20));
        for (int step = 0; step < 1000; ++step) {
            while (!std::isfinite(v.x) || v.x == 0 || std::abs(std::ilogb(v.x)) > 3000)
                v = gen.near(gen.between(-20, 20));
            const int e = std::ilogb(v.x);
            const Num operand = gen.below(2) == 0 ? gen.near(e + gen.between(-70, 70))
                                                  : gen.near(gen.between(-3, 3));
            const Num before = v;
            switch (gen.below(5)) {
            case 0:
                v = {v.s + operand.s, v.x + operand.x};
                break;
            case 1:
                v = {v.s - operand.s, v.x - operand.x};
                break;
            case 2:
                v = {v.s * operand.s, v.x * operand.x};
                break;
            case 3:
                v = {v.s / operand.s, v.x / operand.x};
                break;
            default:
                v = {SoftExt{static_cast<double>(v.s)}, static_cast<double>(v.x)};
            }
            ASSERT_EQ(conversion_mismatch(v), nullptr)
                << "chain " << chain << " step " << step << ": " << show(before) << ", "
                << show(operand) << " gave " << show(v);
        }
    }
}
#endif

} // namespace
} // namespace plova
