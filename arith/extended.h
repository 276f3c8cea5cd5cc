// Extended precision with a 64-bit significand, bit for bit as the x87 FPU computes it with
// precision control at 64 bits, on any platform.
//
// SoftExt holds a sign, a 64-bit significand and a 32-bit exponent. A finite nonzero value is
// significand x 2^(exponent - 63) with the significand's top bit set, so the exponent is that
// of the leading bit. Zero, infinity and NaN are kinds of their own; a NaN keeps the bits of
// the double it came from (made quiet), which is all the payload an x87 NaN loaded from a
// double can carry.
//
// Every +, -, * and / rounds the exact result once to 64 significant bits, to nearest with
// ties to even. Sums and differences are formed in 128 bits with the bits shifted out of the
// smaller operand folded into the lowest bit (a sticky bit): that bit lies far below the
// rounding point, so it decides only whether the discarded part is exactly zero. Products
// are exact in 128 bits; quotients round on their remainder. The conversion to double rounds
// the 64-bit value once more, as a store from the x87 does, down into the double subnormals
// and up to infinity.
//
// The exponent is far wider than the x87's 15 bits, so the values built from doubles and
// 64-bit integers never overflow or underflow. Results of 2^(2^28 + 1) and more in magnitude
// become infinities, results below 2^-(2^28) zeros, each with its sign.
//
// Ext is the type the rest of the code computes in: the x87's own long double where the
// compiler provides it, else SoftExt. Defining PLOVA_SOFT_EXT selects SoftExt everywhere.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>

namespace plova {

// The bits of `from` as a `To` of the same size: std::bit_cast, or the compiler's builtin
// where the standard library lacks it (libc++ 13, which emscripten ships).
template <class To, class From> constexpr To bit_cast(const From& from) {
#if defined(__cpp_lib_bit_cast)
    return std::bit_cast<To>(from);
#else
    return __builtin_bit_cast(To, from);
#endif
}

namespace ext_detail {

struct U128 {
    std::uint64_t hi;
    std::uint64_t lo;
};

// a x b in full, from 32-bit halves.
constexpr U128 mul_64x64_portable(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo;
    const std::uint64_t lh = a_lo * b_hi;
    const std::uint64_t hl = a_hi * b_lo;
    const std::uint64_t hh = a_hi * b_hi;
    // The middle column: three 32-bit quantities, so it cannot overflow 64 bits.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffffu)};
}

// a x b in full; the compiler's 128-bit integers where it has them.
constexpr U128 mul_64x64(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__) && !defined(PLOVA_NO_INT128)
    __extension__ using u128 = unsigned __int128;
    const u128 p = static_cast<u128>(a) * b;
    return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
    return mul_64x64_portable(a, b);
#endif
}

// (hi x 2^64 + lo) / v for a divisor with its top bit set and hi < v, so that the quotient
// fits in 64 bits; the remainder goes to *rem. Long division in 32-bit digits, each digit
// estimated from the top digits and corrected at most twice (Knuth's algorithm D).
constexpr std::uint64_t div_128_64(std::uint64_t hi, std::uint64_t lo, std::uint64_t v,
                                   std::uint64_t* rem) {
    constexpr std::uint64_t BASE = std::uint64_t{1} << 32;
    const std::uint64_t v1 = v >> 32, v0 = v & 0xffffffffu;
    const std::uint64_t u1 = lo >> 32, u0 = lo & 0xffffffffu;

    std::uint64_t q1 = hi / v1;
    std::uint64_t r = hi - q1 * v1;
    while (q1 >= BASE || q1 * v0 > ((r << 32) | u1)) {
        --q1;
        r += v1;
        if (r >= BASE) break;
    }
    const std::uint64_t mid = ((hi << 32) | u1) - q1 * v; // the partial remainder, below v

    std::uint64_t q0 = mid / v1;
    r = mid - q0 * v1;
    while (q0 >= BASE || q0 * v0 > ((r << 32) | u0)) {
        --q0;
        r += v1;
        if (r >= BASE) break;
    }
    *rem = ((mid << 32) | u0) - q0 * v;
    return (q1 << 32) | q0;
}

} // namespace ext_detail

class SoftExt {
  public:
    // +0.
    constexpr SoftExt() = default;

    // The double's value exactly: subnormals, signed zeros, infinities; a NaN is made quiet,
    // as the x87 does when it loads one.
    constexpr SoftExt(double d) { // NOLINT(google-explicit-constructor): mixes like long double
        const auto bits = bit_cast<std::uint64_t>(d);
        neg_ = (bits >> 63) != 0;
        const auto field = static_cast<std::int32_t>((bits >> 52) & 0x7ff);
        const std::uint64_t fraction = bits & FRACTION_MASK;
        if (field == 0x7ff) {
            kind_ = fraction == 0 ? INF : NAN_;
            sig_ = fraction == 0 ? 0 : (bits & ~SIGN_BIT) | QUIET_BIT;
        } else if (field != 0) {
            kind_ = FINITE;
            sig_ = (fraction | HIDDEN_BIT) << 11;
            exp_ = field - 1023;
        } else if (fraction != 0) { // subnormal: 2^-1074 units
            const int n = std::countl_zero(fraction);
            kind_ = FINITE;
            sig_ = fraction << n;
            exp_ = 63 - n - 1074;
        }
    }

    // The integer's value exactly.
    constexpr SoftExt(std::int32_t v) : SoftExt(std::int64_t{v}) {} // NOLINT
    constexpr SoftExt(std::int64_t v) {                             // NOLINT
        if (v == 0) return;
        neg_ = v < 0;
        const std::uint64_t m = neg_ ? 0 - static_cast<std::uint64_t>(v) : v;
        const int n = std::countl_zero(m);
        kind_ = FINITE;
        sig_ = m << n;
        exp_ = 63 - n;
    }

    // significand x 2^exponent, exactly (up to the exponent range above).
    static constexpr SoftExt from_parts(std::uint64_t significand, int exponent) {
        if (significand == 0) return SoftExt{};
        const int n = std::countl_zero(significand);
        return make(false, std::int64_t{exponent} + 63 - n, significand << n);
    }

    // Rounded once to the nearest double, ties to even, as the x87 stores to memory: into
    // the subnormals below 2^-1022 (so 2^-1075 and less may become 0) and to infinity past
    // the largest double. A NaN keeps its sign and payload.
    constexpr explicit operator double() const {
        if (kind_ != FINITE) {
            if (kind_ == ZERO) return neg_ ? -0.0 : 0.0;
            if (kind_ == INF) return with_sign(INF_BITS);
            return with_sign(sig_);
        }
        std::uint64_t bits;
        if (exp_ >= -1022) {
            if (exp_ > 1023) return with_sign(INF_BITS);
            // The hidden bit of the rounded 53 bits adds 1 to the exponent field, and a carry
            // out of them a further 1, so the sum is the right encoding in every case, up to
            // the infinity that 2^1024 encodes as.
            bits = (static_cast<std::uint64_t>(exp_ + 1022) << 52) + round_off(sig_, 11);
        } else {
            const int shift = -1011 - exp_; // the bits below 2^-1074, 12 or more
            if (shift < 64)
                bits = round_off(sig_, shift);
            else if (shift == 64)
                bits = sig_ > SIGN_BIT ? 1 : 0; // [2^-1075, 2^-1074): tie to 0
            else
                bits = 0;
        }
        return with_sign(bits);
    }

    // Truncated toward zero. A NaN, an infinity or a value out of the type's range gives the
    // x87's "integer indefinite", the most negative value (as fisttp and fistp give with
    // invalid operations masked).
    constexpr explicit operator std::int32_t() const {
        return static_cast<std::int32_t>(truncate(31));
    }
    constexpr explicit operator std::int64_t() const { return truncate(63); }

    // Rounded once to 64 significant bits, to nearest with ties to even. Specials follow
    // IEEE 754: inf - inf, 0 x inf, 0 / 0 and inf / inf give the x87's default NaN (negative,
    // quiet, no payload); x / 0 is an infinity; an exact difference of zero is +0. A NaN
    // operand comes back as it is; of two NaNs, the one with the larger payload, the positive
    // one on a tie, as the x87 picks.
    friend SoftExt operator+(SoftExt a, SoftExt b) {
        if ((a.kind_ | b.kind_) == FINITE) return add_finite(a, b, b.neg_);
        return add_other(a, b, b.neg_);
    }
    friend SoftExt operator-(SoftExt a, SoftExt b) {
        if ((a.kind_ | b.kind_) == FINITE) return add_finite(a, b, !b.neg_);
        return add_other(a, b, b.kind_ == NAN_ ? b.neg_ : !b.neg_);
    }
    friend SoftExt operator*(SoftExt a, SoftExt b) {
        const bool neg = a.neg_ != b.neg_;
        if ((a.kind_ | b.kind_) == FINITE) {
            auto [hi, lo] = ext_detail::mul_64x64(a.sig_, b.sig_);
            // Both factors lie in [2^63, 2^64), so the product has its top bit at 127 or 126;
            // in the second case it moves up one place. Without branches: the case is a coin
            // toss on real data.
            const std::uint64_t low_top = 1 - (hi >> 63);
            hi = (hi << low_top) | ((lo >> 63) & low_top);
            lo <<= low_top;
            const std::int64_t e =
                std::int64_t{a.exp_} + b.exp_ + 1 - static_cast<std::int64_t>(low_top);
            return round_and_make(neg, e, hi, lo);
        }
        if ((a.kind_ | b.kind_) == ZERO) return zero(neg); // zero times zero or finite
        return mul_special(a, b);
    }
    friend SoftExt operator/(SoftExt a, SoftExt b) {
        const bool neg = a.neg_ != b.neg_;
        if ((a.kind_ | b.kind_) != FINITE) return div_special(a, b);
        // The quotient of the significands in 64 bits with its top bit set: a x 2^63 / b
        // when a >= b (a quotient in [1, 2)), a x 2^64 / b otherwise.
        std::int64_t e = std::int64_t{a.exp_} - b.exp_;
        std::uint64_t hi = a.sig_, lo = 0;
        if (a.sig_ >= b.sig_) {
            lo = hi << 63;
            hi >>= 1;
        } else {
            --e;
        }
        std::uint64_t rem = 0;
        std::uint64_t q = ext_detail::div_128_64(hi, lo, b.sig_, &rem);
        // Round on the remainder: up when it is above half the divisor. It is never exactly
        // half: that would make the divisor a multiple of 2^64.
        if (rem > b.sig_ - rem) {
            if (++q == 0) {
                q = SIGN_BIT;
                ++e;
            }
        }
        return make(neg, e, q);
    }
    friend SoftExt operator-(SoftExt a) {
        a.neg_ = !a.neg_;
        return a;
    }

    SoftExt& operator+=(SoftExt o) { return *this = *this + o; }
    SoftExt& operator-=(SoftExt o) { return *this = *this - o; }
    SoftExt& operator*=(SoftExt o) { return *this = *this * o; }
    SoftExt& operator/=(SoftExt o) { return *this = *this / o; }

    // IEEE comparisons: a NaN is unordered (every comparison false but !=), -0 equals +0.
    friend constexpr bool operator==(SoftExt a, SoftExt b) { return compare(a, b) == 0; }
    friend constexpr bool operator!=(SoftExt a, SoftExt b) { return compare(a, b) != 0; }
    friend constexpr bool operator<(SoftExt a, SoftExt b) { return compare(a, b) == -1; }
    friend constexpr bool operator>(SoftExt a, SoftExt b) { return compare(a, b) == 1; }
    friend constexpr bool operator<=(SoftExt a, SoftExt b) {
        const int c = compare(a, b);
        return c == -1 || c == 0;
    }
    friend constexpr bool operator>=(SoftExt a, SoftExt b) {
        const int c = compare(a, b);
        return c == 1 || c == 0;
    }

    // Inspection. A finite value is -1^signbit x significand() x 2^exponent(), with the
    // significand's top bit set; zero has significand 0.
    constexpr bool is_nan() const { return kind_ == NAN_; }
    constexpr bool is_inf() const { return kind_ == INF; }
    constexpr bool signbit() const { return neg_; }
    constexpr std::uint64_t significand() const { return kind_ == FINITE ? sig_ : 0; }
    constexpr int exponent() const { return kind_ == FINITE ? exp_ - 63 : 0; }

  private:
    // The kinds, chosen so that an OR of two tells whether both are finite nonzero (0) or
    // both finite (ZERO at most).
    static constexpr std::uint8_t FINITE = 0, ZERO = 1, INF = 2, NAN_ = 3;
    static constexpr std::int64_t EXP_LIMIT = std::int64_t{1} << 28;
    static constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;
    static constexpr std::uint64_t HIDDEN_BIT = std::uint64_t{1} << 52;
    static constexpr std::uint64_t FRACTION_MASK = HIDDEN_BIT - 1;
    static constexpr std::uint64_t QUIET_BIT = std::uint64_t{1} << 51;
    static constexpr std::uint64_t INF_BITS = std::uint64_t{0x7ff} << 52;
    // The x87's default NaN, "real indefinite", as the bits of a double without the sign.
    static constexpr std::uint64_t DEFAULT_NAN_BITS = INF_BITS | QUIET_BIT;

    std::uint64_t sig_ = 0; // finite: top bit set; NaN: the double's bits without the sign
    std::int32_t exp_ = 0;  // finite: the exponent of the leading bit
    bool neg_ = false;      // the sign, for every kind
    std::uint8_t kind_ = ZERO;

    static constexpr SoftExt zero(bool neg) {
        SoftExt r;
        r.neg_ = neg;
        return r;
    }
    static constexpr SoftExt special(bool neg, std::uint8_t kind, std::uint64_t nan_bits) {
        SoftExt r;
        r.neg_ = neg;
        r.kind_ = kind;
        r.sig_ = nan_bits;
        return r;
    }
    // A finite value with a normalised significand; an exponent out of range saturates.
    static constexpr SoftExt make(bool neg, std::int64_t e, std::uint64_t sig) {
        if (e > EXP_LIMIT) return special(neg, INF, 0);
        if (e < -EXP_LIMIT) return zero(neg);
        SoftExt r;
        r.neg_ = neg;
        r.kind_ = FINITE;
        r.sig_ = sig;
        r.exp_ = static_cast<std::int32_t>(e);
        return r;
    }
    // hi:lo with the top bit of hi set, rounded to the 64 bits of hi: up when lo is above
    // half, or exactly half and hi is odd.
    static constexpr SoftExt round_and_make(bool neg, std::int64_t e, std::uint64_t hi,
                                            std::uint64_t lo) {
        const std::uint64_t up = (lo >> 63) & (static_cast<std::uint64_t>((lo << 1) != 0) | hi);
        hi += up;
        if (hi == 0) { // carried out of the top bit: 2^64 is 2^63 in the next binade
            hi = SIGN_BIT;
            ++e;
        }
        return make(neg, e, hi);
    }
    // sig with its low `bits` bits rounded off, to nearest with ties to even (1 <= bits < 64).
    static constexpr std::uint64_t round_off(std::uint64_t sig, int bits) {
        const std::uint64_t kept = sig >> bits;
        const std::uint64_t dropped = sig & ((std::uint64_t{1} << bits) - 1);
        const std::uint64_t half = std::uint64_t{1} << (bits - 1);
        return kept + (static_cast<std::uint64_t>(dropped > half) |
                       (static_cast<std::uint64_t>(dropped == half) & kept & 1));
    }
    constexpr double with_sign(std::uint64_t bits) const {
        return bit_cast<double>(bits | (neg_ ? SIGN_BIT : 0));
    }
    // Branch-free choices: all_ones_if gives a mask, pick the value it selects.
    static constexpr std::uint64_t all_ones_if(bool c) { return 0 - static_cast<std::uint64_t>(c); }
    static constexpr std::uint64_t pick(std::uint64_t mask, std::uint64_t if_set,
                                        std::uint64_t if_clear) {
        return if_clear ^ ((if_clear ^ if_set) & mask);
    }
    static constexpr std::uint64_t as_bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }
    // Truncation to a signed integer of `bits` + 1 bits; out of range gives its minimum.
    constexpr std::int64_t truncate(int bits) const {
        const std::int64_t indefinite = -(std::int64_t{1} << (bits - 1)) * 2;
        if (kind_ == ZERO || (kind_ == FINITE && exp_ < 0)) return 0;
        if (kind_ != FINITE || exp_ >= bits) return indefinite; // -2^bits itself included
        const auto m = static_cast<std::int64_t>(sig_ >> (63 - exp_));
        return neg_ ? -m : m;
    }

    // a + b for finite nonzero a and b, with b's sign taken as b_neg. Which operand is larger
    // and whether the magnitudes add or subtract are coin tosses on real data, so both are
    // settled with masks rather than branches; only the rare cases branch.
    static SoftExt add_finite(SoftExt a, SoftExt b, bool b_neg) {
        const std::uint64_t swap = all_ones_if((static_cast<unsigned>(a.exp_ < b.exp_) |
                                                (static_cast<unsigned>(a.exp_ == b.exp_) &
                                                 static_cast<unsigned>(a.sig_ < b.sig_))) != 0);
        const std::uint64_t subtract = all_ones_if(a.neg_ != b_neg);
        const bool neg = pick(swap, b_neg, a.neg_) != 0;
        const std::uint64_t x = pick(swap, b.sig_, a.sig_); // the larger magnitude
        const std::uint64_t y = pick(swap, a.sig_, b.sig_);
        const auto xe = static_cast<std::int64_t>(pick(swap, as_bits(b.exp_), as_bits(a.exp_)));
        const auto ye = static_cast<std::int64_t>(pick(swap, as_bits(a.exp_), as_bits(b.exp_)));
        const auto d = static_cast<std::uint64_t>(xe - ye);
        // y aligned to x as 128 bits yh:yl, the bits below folded into bit 0.
        std::uint64_t yh = 0, yl = 0;
        if (d < 64) [[likely]] {
            yh = y >> d;
            yl = (y << (63 - d)) << 1;
        } else if (d == 64) {
            yl = y;
        } else if (d < 128) {
            yl = (y >> (d - 64)) | static_cast<std::uint64_t>((y << (128 - d)) != 0);
        } else {
            yl = 1;
        }
        // The sum; a carry out of the top moves it one place right. A carry needs d < 64,
        // where yl holds y's bits exactly and its bit 0 is clear, so nothing is lost.
        std::uint64_t sh = x + yh;
        const std::uint64_t carry = sh < x ? 1 : 0;
        const std::uint64_t sl = (yl >> carry) | ((sh << 63) & all_ones_if(carry != 0));
        sh = (sh >> carry) | (SIGN_BIT & all_ones_if(carry != 0));
        // The difference, never negative. A shift left of more than one place needs d <= 1,
        // where nothing was folded.
        std::uint64_t dh = x - yh - static_cast<std::uint64_t>(yl != 0);
        std::uint64_t dl = 0 - yl;
        if ((dh | ~subtract) == 0) [[unlikely]] { // a difference below 2^64 units
            if (dl == 0) return SoftExt{};        // exact cancellation gives +0
            const int n = std::countl_zero(dl);
            return make(neg, xe - 64 - n, dl << n);
        }
        const int n = std::countl_zero(dh | 1);
        dh = (dh << n) | ((dl >> 1) >> (63 - n));
        dl <<= n;
        const auto e = xe + static_cast<std::int64_t>(pick(subtract, as_bits(-n), carry));
        return round_and_make(neg, e, pick(subtract, dh, sh), pick(subtract, dl, sl));
    }
    // a + b when either is zero, infinite or NaN; with b's sign taken as b_neg.
    static SoftExt add_other(SoftExt a, SoftExt b, bool b_neg) {
        b.neg_ = b_neg;
        if ((a.kind_ | b.kind_) > ZERO) return add_special(a, b);
        if (a.kind_ != ZERO) return a;
        if (b.kind_ != ZERO) return b;
        return zero(a.neg_ && b.neg_); // -0 only from -0 + -0
    }

    // The operations with an infinity or a NaN among the operands (b with its sign as used).
    static SoftExt add_special(SoftExt a, SoftExt b);
    static SoftExt mul_special(SoftExt a, SoftExt b);
    static SoftExt div_special(SoftExt a, SoftExt b);
    // The NaN an operation with a NaN operand gives.
    static SoftExt pick_nan(SoftExt a, SoftExt b);

    // -1, 0 or 1 as a is below, equal to or above b; 2 when either is a NaN.
    static constexpr int compare(SoftExt a, SoftExt b) {
        if (a.kind_ == NAN_ || b.kind_ == NAN_) return 2;
        const int sa = a.kind_ == ZERO ? 0 : (a.neg_ ? -1 : 1);
        const int sb = b.kind_ == ZERO ? 0 : (b.neg_ ? -1 : 1);
        if (sa != sb) return sa < sb ? -1 : 1;
        if (sa == 0) return 0;
        int m = 0; // the order of the magnitudes
        if (a.kind_ != b.kind_)
            m = a.kind_ == INF ? 1 : -1;
        else if (a.kind_ == INF)
            m = 0;
        else if (a.exp_ != b.exp_)
            m = a.exp_ < b.exp_ ? -1 : 1;
        else if (a.sig_ != b.sig_)
            m = a.sig_ < b.sig_ ? -1 : 1;
        return sa * m;
    }
};

// The type the arithmetic runs in: the x87's 80-bit long double on x86 (which relies on the
// FPU's precision control being at 64 bits, as Linux and the BSDs leave it), SoftExt elsewhere.
#if !defined(PLOVA_SOFT_EXT) && (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
#define PLOVA_EXT_IS_LONG_DOUBLE 1
using Ext = long double;
#else
#define PLOVA_EXT_IS_LONG_DOUBLE 0
using Ext = SoftExt;
#endif

namespace ext_detail {
#if PLOVA_EXT_IS_LONG_DOUBLE && (defined(__GNUC__) || defined(__clang__))
#define PLOVA_HAS_FISTTP_PATH 1
// Whether this CPU has fisttp (SSE3); set at start-up, false until then.
extern const bool HAS_FISTTP;

// x truncated toward zero by fisttp, which truncates whatever the control word's rounding
// field says. The CPU must have SSE3.
inline std::int32_t trunc_by_fisttp(long double x) {
    std::int32_t r;
    __asm__("fisttpl %0" : "=m"(r) : "t"(x) : "st");
    return r;
}
#else
#define PLOVA_HAS_FISTTP_PATH 0
#endif
} // namespace ext_detail

// x truncated toward zero, for |x| < 2^31: what static_cast gives, faster on the x87. There the
// compiler's conversion sets the control word to truncation and back around a fistp, and each
// load of the control word stalls the x87: the exact recomputations ran up to three times
// slower for it, depending on where the code happened to lie. fisttp needs no control word.
inline std::int32_t trunc_to_int32(Ext x) {
#if PLOVA_HAS_FISTTP_PATH
    if (ext_detail::HAS_FISTTP) return ext_detail::trunc_by_fisttp(x);
#endif
    return static_cast<std::int32_t>(x);
}

// significand x 2^exponent as an Ext, exactly, for constants with 64 significant bits.
constexpr Ext ext_from_parts(std::uint64_t significand, int exponent) {
#if PLOVA_EXT_IS_LONG_DOUBLE
    auto r = static_cast<long double>(significand);
    for (; exponent > 0; --exponent)
        r *= 2;
    for (; exponent < 0; ++exponent)
        r /= 2;
    return r;
#else
    return SoftExt::from_parts(significand, exponent);
#endif
}

} // namespace plova
