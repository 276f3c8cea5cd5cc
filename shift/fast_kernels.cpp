// The fast path's SIMD kernels, built once for every instruction set that Highway targets here
// (SSSE3, SSE4, AVX2 and AVX-512 on x86-64, NEON on aarch64, SIMD128 in WebAssembly builds that
// have it, and a portable target that every CPU runs: EMU128 where Highway builds it, else
// SCALAR). fast_dispatch.cpp picks one at run time; the table at the end of this file lists
// what was built.
//
// Why plain doubles are enough. The reference arithmetic carries a 64-bit significand and
// rounds some intermediate sums to double; the fast path computes the same quantities in
// doubles (with fused multiply-adds where the CPU has them; elsewhere, SIMD128 and the portable
// targets, a multiply-add is a product and a sum, each rounded, which the counts below allow
// for). What goes into the file is only ever a truncation toward zero of such a value y, and
// trunc is constant between nonzero integers, so trunc(reference) = trunc(fast) whenever
// trunc(fast - B) = trunc(fast + B) for a bound B on their distance. Frames where that fails
// are marked for exact recomputation.
//
// The bound, with e = 2^-53 (the unit roundoff of doubles) and frame values |v| <= 2^15:
//   Cubic sum. For positions of 1 or more the fraction t = position - trunc(position) is a
//   multiple of 2^-52, so s = 1 - t, 2 - t and 2 - s are exact and both paths use the same t.
//   The weights are -t s^2, 1 - t^2 (2 - t), 1 - s^2 (2 - s) and -t^2 s; each is formed with at
//   most four roundings of quantities below 2 in magnitude, so each is within 8e of the exact
//   kernel value, and the reference's kernel values (64-bit significand, intermediates below
//   21) are within 2^-58. The weights' magnitudes add up to at most 1.5, so every partial sum
//   is below 1.5 x 2^15 < 2^16 and each of the seven roundings of the sum (products and
//   additions; a fused multiply-add has fewer) is at most half an ulp below 2^16, 2^-37. The
//   reference rounds its first two partial sums to double (2^-37 each) and its products and
//   last sum to 64 bits (2^-48 each). Altogether:
//     4 x 2^15 x 8e + 7 x 2^-37 + 2 x 2^-37 + 8 x 2^-48 + 4 x 2^15 x 2^-58 < 2^-32.
//   Blend y = n (1 - w) + o w of two truncated sums |n|, |o| < 2^16 with a weight 0 <= w <= 1:
//   1 - w is within e, the products within 2^16 e + 2^-37, the sum within 2^-37; the reference
//   likewise within 2^-48 per step: less than 2^-34 in all.
//   B = 2^-30 keeps a margin of four, and it absorbs the rounding of fast -+ B themselves
//   (at most 2^-37 each below 2^16).
// Exact cases: when 256 t is a whole number every weight has at most 27 significant bits and
// every product and sum is exact in doubles and in the reference alike (the sums are
// multiples of 2^-24 below 2^17), so both give the same value and B = 0 there. That covers a
// fraction of 0 (the frame itself) and the halves that a shift of -12 reads. Likewise a blend
// with w = 1, the first frame of every segment, is exactly the older value, and a blend of a
// value with itself where 1 - w is exact in 64 bits is exactly that value (argued at Blend).
//
// Reads without gathers (on SIMD128, one load per lane instead: LaneTaps). The taps of n
// consecutive positions lie in a short run of frames: the positions grow by about the ratio r, so
// the first taps of lanes 0 and n - 1 are about (n - 1) r frames apart. A run of L = 2n frames (one
// full vector of 32-bit lanes) loaded from the first lane's first tap, plus i for tap i, holds tap
// i of every lane whose first tap lies less than L frames after the first lane's, and a table
// lookup by that distance picks it out; two runs, and a choice between their lookups, cover
// distances below 2L. Which of these a block uses follows from the ratio; each vector checks its
// own distances and that its runs lie inside the buffer (mirror included), and is gathered where
// they do not. Both ways read the same bytes of the same slots, so the choice changes no bit.
//
// Encoding. The block's values go out clipped and encoded as the writer stores them: clamped to
// OUTPUT_SAMPLE_MIN .. OUTPUT_SAMPLE_MAX (wav/output_block.h), 16-bit samples as they are, 8-bit
// ones as (v >> 8) + 128, a mono frame as its one value (its two channels are the same), in the
// files' little-endian byte order.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#define HWY_DISABLE_F16C 1
#define HWY_DISABLE_PCLMUL_AES 1
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "shift/fast_kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
#if HWY_TARGET == HWY_WASM
#include "shift/fast_wasm.h" // the doubles and byte lookups that Highway's WASM target lacks
#endif

#include <bit>
#include <cstring>

#include "arith/extended.h"
#include "shift/fast_block.h"
#include "shift/fast_targets.h"
#include "wav/output_block.h"

static_assert(std::endian::native == std::endian::little,
              "the kernels store encoded samples in little-endian lanes");

HWY_BEFORE_NAMESPACE();
namespace plova::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DI = hn::Rebind<std::int32_t, D>;
using DU = hn::RebindToUnsigned<D>;
using DIU = hn::RebindToUnsigned<DI>;
using VD = hn::Vec<D>;
using VI = hn::Vec<DI>;
using MD = hn::Mask<D>;

constexpr double BOUND = 0x1p-30;
// 1 - w is exact in 64 significant bits exactly when w x 2^64 is a whole number.
constexpr double EXT_GRID_SCALE = 0x1p64;
// Taps per position: frames base - 1 .. base + 2.
constexpr int TAPS = 4;

// The frame values (16-bit scale) of raw frames: each lane holds a frame's bytes, in file
// order from its lowest byte; bytes above the frame's own are ignored.
template <int BITS, int CHANNELS, class DV, class V = hn::Vec<DV>>
HWY_INLINE void Decode(DV di, V raw, V* left, V* right) {
    const hn::RebindToUnsigned<DV> du;
    if constexpr (BITS == 16) {
        *left = hn::ShiftRight<16>(hn::BitCast(di, hn::ShiftLeft<16>(hn::BitCast(du, raw))));
        *right = CHANNELS == 2 ? hn::ShiftRight<16>(raw) : *left;
    } else {
        // (byte - 128) x 256, formed without shifting a negative value.
        const V low = hn::Set(di, 0xFF);
        const V zero = hn::Set(di, 32768);
        *left = hn::Sub(hn::ShiftLeft<8>(hn::And(raw, low)), zero);
        *right = CHANNELS == 2
                     ? hn::Sub(hn::ShiftLeft<8>(hn::And(hn::ShiftRight<8>(raw), low)), zero)
                     : *left;
    }
}

// The raw taps of every lane by gathers: tap i of a lane is the frame in slot `slot` + i.
template <int BYTES>
HWY_INLINE void GatherTaps(DI di, const std::uint8_t* frames, VI slot, VI* raw) {
    constexpr int SHIFT = BYTES == 4 ? 2 : BYTES == 2 ? 1 : 0;
    const VI offset = hn::ShiftLeft<SHIFT>(slot);
    for (int i = 0; i < TAPS; ++i)
        raw[i] = hn::GatherOffset(di, reinterpret_cast<const std::int32_t*>(frames),
                                  hn::Add(offset, hn::Set(di, i * BYTES)));
}

#if HWY_TARGET != HWY_SCALAR
using DT = hn::Twice<DI>; // a run: a full vector of 32-bit lanes, two per position lane
using VT = hn::Vec<DT>;

// Runs of how many frames' worth a block's taps may span, for the ratio: 0 means gathers.
HWY_INLINE std::int32_t RunsFor(double ratio) {
    const D d;
    const DT dt;
    const auto spread = static_cast<double>(hn::Lanes(d) - 1) * ratio;
    const auto run = static_cast<double>(hn::Lanes(dt));
    return spread <= run - 1 ? 1 : spread <= 2 * run - 1 ? 2 : 0;
}

// The raw frames of slots `first` .. `first` + Lanes(dt) - 1, one per lane.
template <int BYTES> HWY_INLINE VT RunAt(DT dt, const std::uint8_t* frames, std::int32_t first) {
    const std::uint8_t* at = frames + static_cast<std::ptrdiff_t>(first) * BYTES;
    if constexpr (BYTES == 4) {
        return hn::LoadU(dt, reinterpret_cast<const std::int32_t*>(at));
    } else if constexpr (BYTES == 2) {
        const hn::Rebind<std::uint16_t, DT> d16;
        return hn::PromoteTo(dt, hn::LoadU(d16, reinterpret_cast<const std::uint16_t*>(at)));
    } else {
        const hn::Rebind<std::uint8_t, DT> d8;
        return hn::PromoteTo(dt, hn::LoadU(d8, at));
    }
}

// The raw taps of every lane from `runs` (1 or 2) runs of frames: tap i of a lane is the frame
// in slot `first` + `distance` + i, for distances below runs x Lanes(dt).
template <int BYTES>
HWY_INLINE void LookUpTaps(DI di, const std::uint8_t* frames, std::int32_t first, VI distance,
                           std::int32_t runs, VI* raw) {
    const DT dt;
    const auto run = static_cast<std::int32_t>(hn::Lanes(dt));
    const VT wide = hn::ZeroExtendVector(dt, distance);
    const auto index = hn::IndicesFromVec(dt, hn::And(wide, hn::Set(dt, run - 1)));
    const auto second = hn::Gt(wide, hn::Set(dt, run - 1));
    for (int i = 0; i < TAPS; ++i) {
        VT v = hn::TableLookupLanes(RunAt<BYTES>(dt, frames, first + i), index);
        if (runs == 2)
            v = hn::IfThenElse(
                second, hn::TableLookupLanes(RunAt<BYTES>(dt, frames, first + i + run), index), v);
        raw[i] = hn::LowerHalf(di, v);
    }
}
#else
HWY_INLINE std::int32_t RunsFor(double) {
    return 0;
}
#endif

#if HWY_TARGET == HWY_WASM
// The frame values of every lane's four taps, read by one load per lane (the taps are
// consecutive slots) and transposed by shuffles: SIMD128 has two lanes, so two loads beat the
// runs' table lookups and the gathers alike, whatever the ratio.
template <int BITS, int CHANNELS>
HWY_INLINE void LaneTaps(D d, DI di, const FastBlock& b, VD whole, VI* l, VI* r) {
    constexpr int BYTES = BITS / 8 * CHANNELS;
    // The slots of the lanes' first taps, wrapped, as doubles (exact: whole numbers below
    // 2^31), and as integers in the low 32 bits of each lane after adding 1.5 x 2^52.
    VD slot = hn::Add(whole, hn::Set(d, static_cast<double>(b.slot_base)));
    const VD slots = hn::Set(d, static_cast<double>(b.slot_count));
    slot = hn::Sub(slot, hn::IfThenElseZero(hn::Le(slots, slot), slots));
    const v128_t bits = hn::Add(slot, hn::Set(d, 0x1.8p52)).raw;
    const std::uint8_t* p0 = b.frames + wasm_i32x4_extract_lane(bits, 0) * BYTES;
    const std::uint8_t* p1 = b.frames + wasm_i32x4_extract_lane(bits, 2) * BYTES;
    v128_t lo, hi;
    if constexpr (BYTES == 4) {
        const v128_t a = wasm_v128_load(p0);
        const v128_t c = wasm_v128_load(p1);
        lo = wasm_i32x4_shuffle(a, c, 0, 4, 1, 5);
        hi = wasm_i32x4_shuffle(a, c, 2, 6, 3, 7);
    } else if constexpr (BYTES == 2) {
        const v128_t v = wasm_i16x8_shuffle(wasm_v128_load64_zero(p0), wasm_v128_load64_zero(p1), 0,
                                            8, 1, 9, 2, 10, 3, 11);
        lo = wasm_u32x4_extend_low_u16x8(v);
        hi = wasm_u32x4_extend_high_u16x8(v);
    } else {
        const v128_t v = wasm_u16x8_extend_low_u8x16(
            wasm_i8x16_shuffle(wasm_v128_load32_zero(p0), wasm_v128_load32_zero(p1), 0, 16, 1, 17,
                               2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
        lo = wasm_u32x4_extend_low_u16x8(v);
        hi = wasm_u32x4_extend_high_u16x8(v);
    }
    const DT dt;
    VT l01, r01, l23, r23;
    Decode<BITS, CHANNELS>(dt, VT{lo}, &l01, &r01);
    Decode<BITS, CHANNELS>(dt, VT{hi}, &l23, &r23);
    l[0] = hn::LowerHalf(di, l01);
    l[1] = hn::UpperHalf(di, l01);
    l[2] = hn::LowerHalf(di, l23);
    l[3] = hn::UpperHalf(di, l23);
    r[0] = hn::LowerHalf(di, r01);
    r[1] = hn::UpperHalf(di, r01);
    r[2] = hn::LowerHalf(di, r23);
    r[3] = hn::UpperHalf(di, r23);
}
#endif

// trunc(sum), a whole number in a double, where the bound can vouch for it; `sure` is cleared
// where it cannot. The values stay doubles until they are encoded.
HWY_INLINE VD Truncate(VD sum, VD bound, MD* sure) {
    const VD low = hn::Trunc(hn::Sub(sum, bound));
    *sure = hn::And(*sure, hn::Eq(low, hn::Trunc(hn::Add(sum, bound))));
    return low;
}

// Cubic convolution at positions[0 .. lanes): both channels, truncated. `runs` is the block's
// choice of reads (RunsFor).
template <int BITS, int CHANNELS>
HWY_INLINE void Cubic(D d, DI di, const FastBlock& b, const double* positions,
                      [[maybe_unused]] std::int32_t runs, VD* left, VD* right, MD* sure) {
    // Exact: both are multiples of the position's ulp.
    const VD rel = hn::Sub(hn::LoadU(d, positions), hn::Set(d, b.origin));
    const VD whole = hn::Trunc(rel);
    const VD t = hn::Sub(rel, whole);

    VI l[TAPS], r[TAPS];
#if HWY_TARGET == HWY_WASM
    LaneTaps<BITS, CHANNELS>(d, di, b, whole, l, r);
#else
    constexpr int BYTES = BITS / 8 * CHANNELS;
    const VI base = hn::DemoteTo(di, whole);
    VI raw[TAPS];
    bool read = false;
#if HWY_TARGET != HWY_SCALAR
    if (runs > 0) {
        // The first and last lanes' frames, as the lanes compute them.
        const auto first_base = static_cast<std::int32_t>(positions[0] - b.origin);
        const auto last_base = static_cast<std::int32_t>(positions[hn::Lanes(d) - 1] - b.origin);
        std::int32_t first = b.slot_base + first_base;
        if (first >= b.slot_count) first -= b.slot_count;
        const auto reach = runs * static_cast<std::int32_t>(hn::Lanes(DT()));
        if (last_base - first_base < reach && first + reach + TAPS - 1 <= b.load_limit) {
            const VI distance = hn::Sub(base, hn::Set(di, first_base));
            LookUpTaps<BYTES>(di, b.frames, first, distance, runs, raw);
            read = true;
        }
    }
#endif
    if (!read) {
        VI slot = hn::Add(base, hn::Set(di, b.slot_base));
        const VI slots = hn::Set(di, b.slot_count);
        slot = hn::IfThenElse(hn::Lt(slot, slots), slot, hn::Sub(slot, slots));
        GatherTaps<BYTES>(di, b.frames, slot, raw);
    }
    for (int i = 0; i < TAPS; ++i)
        Decode<BITS, CHANNELS>(di, raw[i], &l[i], &r[i]);
#endif

    const VD one = hn::Set(d, 1.0);
    const VD two = hn::Set(d, 2.0);
    const VD s = hn::Sub(one, t);
    const VD tt = hn::Mul(t, t);
    const VD ss = hn::Mul(s, s);
    // The weights, the outer two without their minus sign, which the sum applies exactly.
    VD w[TAPS];
    w[0] = hn::Mul(t, ss);
    w[1] = hn::NegMulAdd(tt, hn::Sub(two, t), one);
    w[2] = hn::NegMulAdd(ss, hn::Sub(two, s), one);
    w[3] = hn::Mul(tt, s);

    const VD t256 = hn::Mul(t, hn::Set(d, 256.0));
    const VD bound = hn::IfThenZeroElse(hn::Eq(t256, hn::Trunc(t256)), hn::Set(d, BOUND));

    // -w0 v0 + w1 v1 + w2 v2 - w3 v3, summed in that order.
    auto sum = [&](const VI* v) HWY_ATTR {
        VD acc = hn::MulSub(w[1], hn::PromoteTo(d, v[1]), hn::Mul(w[0], hn::PromoteTo(d, v[0])));
        acc = hn::MulAdd(w[2], hn::PromoteTo(d, v[2]), acc);
        return hn::NegMulAdd(w[3], hn::PromoteTo(d, v[3]), acc);
    };
    *left = Truncate(sum(l), bound, sure);
    *right = CHANNELS == 2 ? Truncate(sum(r), bound, sure) : *left;
}

// The crossfade of the older value into the newer one, truncated; `sure` is cleared where the
// bound cannot vouch for the truncation. `rest` is 1 - w.
HWY_INLINE VD Blend(VD n, VD o, VD w, VD rest, VD bound, MD* sure) {
    const VD y = hn::MulAdd(o, w, hn::Mul(n, rest));
    const VD low = hn::Trunc(hn::Sub(y, bound));
    *sure = hn::Eq(low, hn::Trunc(hn::Add(y, bound)));
    return low;
}

// The blended values where lanes that Blend could not vouch for hold a value blended with
// itself and 1 - w is exact in 64 significant bits (w x 2^64 a whole number): such a blend is
// the value itself in the reference's arithmetic, so those lanes take it and become sure. (Where
// Blend could vouch for such a lane, its truncation is the reference's, the value itself.)
//
// Why. The reference rounds RN(RN(v a) + RN(v w)), a = 1 - w, every RN to a 64-bit
// significand, and truncates. v = 0 gives 0 and rounding is symmetric, so take v > 0,
// 2^m <= v < 2^(m+1), m <= 16. The products P = v a and Q = v w add up to v exactly; say
// P >= Q, with 64-bit grids (ulps of their binades) gP >= gQ. v is an even multiple of gP
// (gP <= 2^(m-63)), so P = v - Q rounds to v - Q', Q' being Q rounded to the grid gP, ties to
// even included. The rounded products add up to v + d, d = RN(Q) - Q', a multiple of gQ within
// gP/2 + gQ/2 of 0, so within gP/2 (gP/2 is a multiple of gQ when gP > gQ, and d = 0 when
// gP = gQ). If P >= 2^m, gP is v's own grid gv and v + d rounds to v (a tie goes to v, whose
// significand is even; v = 2^m means Q = 0). Else gP <= gv/2, |d| <= gv/4, and v + d rounds to
// v even below a power of two, where the grid is gv/2. So the result is v.
HWY_INLINE VD BlendItself(D d, VD n, VD o, VD w, VD blended, MD* sure) {
    const VD w64 = hn::Mul(w, hn::Set(d, EXT_GRID_SCALE));
    const MD itself = hn::And(hn::Eq(n, o), hn::Eq(w64, hn::Trunc(w64)));
    *sure = hn::Or(*sure, itself);
    return hn::IfThenElse(itself, n, blended);
}

// Stores `count` frames (at most a vector's) of the values clipped and encoded for the format.
template <int BITS, int CHANNELS>
HWY_INLINE void Encode(DI di, VI left, VI right, std::size_t count, std::uint8_t* to) {
    constexpr std::size_t BYTES = BITS / 8 * CHANNELS;
    const DIU du;
    const VI low = hn::Set(di, OUTPUT_SAMPLE_MIN);
    const VI high = hn::Set(di, OUTPUT_SAMPLE_MAX);
    const VI l = hn::Min(hn::Max(left, low), high);
    const VI r = hn::Min(hn::Max(right, low), high);
    HWY_ALIGN std::uint8_t last[BYTES * hn::MaxLanes(DI())];
    std::uint8_t* at = count == hn::Lanes(di) ? to : last;
    if constexpr (BITS == 16 && CHANNELS == 2) {
        const auto pair = hn::Or(hn::And(hn::BitCast(du, l), hn::Set(du, 0xFFFFu)),
                                 hn::ShiftLeft<16>(hn::BitCast(du, r)));
        hn::StoreU(pair, du, reinterpret_cast<std::uint32_t*>(at));
    } else if constexpr (BITS == 16) {
        const hn::Rebind<std::int16_t, DI> d16;
        hn::StoreU(hn::DemoteTo(d16, l), d16, reinterpret_cast<std::int16_t*>(at));
    } else {
        const VI offset = hn::Set(di, 128);
        const VI l8 = hn::Add(hn::ShiftRight<8>(l), offset);
        if constexpr (CHANNELS == 2) {
            const hn::Rebind<std::uint16_t, DI> d16;
            const VI pair = hn::Or(l8, hn::ShiftLeft<8>(hn::Add(hn::ShiftRight<8>(r), offset)));
            hn::StoreU(hn::DemoteTo(d16, pair), d16, reinterpret_cast<std::uint16_t*>(at));
        } else {
            const hn::Rebind<std::uint8_t, DI> d8;
            hn::StoreU(hn::DemoteTo(d8, l8), d8, at);
        }
    }
    if (at == last) std::memcpy(to, last, count * BYTES);
}

// Stores `count` frames (at most a vector's) of the values, whole numbers in doubles below 2^17
// in magnitude, clipped and encoded for the format.
template <int BITS, int CHANNELS>
HWY_INLINE void EncodeValues(D d, DI di, VD left, VD right, std::size_t count, std::uint8_t* to) {
#if HWY_TARGET == HWY_WASM
    if constexpr (BITS == 16) {
        // Whole numbers below 2^31 in magnitude plus 1.5 x 2^52 hold themselves, in two's
        // complement, in their low 32 bits; narrowing with saturation clamps them to 16 bits.
        static_assert(OUTPUT_SAMPLE_MIN == -32768 && OUTPUT_SAMPLE_MAX == 32767);
        const v128_t magic = hn::Set(d, 0x1.8p52).raw;
        const v128_t l = wasm_f64x2_add(left.raw, magic);
        if constexpr (CHANNELS == 2) {
            const v128_t r = wasm_f64x2_add(right.raw, magic);
            const v128_t pairs = wasm_i32x4_shuffle(l, r, 0, 4, 2, 6);
            const v128_t samples = wasm_i16x8_narrow_i32x4(pairs, pairs);
            if (count == 2)
                wasm_v128_store64_lane(to, samples, 0);
            else
                wasm_v128_store32_lane(to, samples, 0);
        } else {
            const v128_t pairs = wasm_i32x4_shuffle(l, l, 0, 2, 0, 2);
            const v128_t samples = wasm_i16x8_narrow_i32x4(pairs, pairs);
            if (count == 2)
                wasm_v128_store32_lane(to, samples, 0);
            else
                wasm_v128_store16_lane(to, samples, 0);
        }
        return;
    }
#endif
    (void)d;
    const VI left_value = hn::DemoteTo(di, left);
    Encode<BITS, CHANNELS>(di, left_value, CHANNELS == 2 ? hn::DemoteTo(di, right) : left_value,
                           count, to);
}

// One block of a format; crossfaded or plain is chosen per vector by a branch that always
// goes the same way, which keeps one body per format (and the program that much smaller).
template <int BITS, int CHANNELS> std::int32_t BlockFor(const FastBlock& block, bool crossfade) {
    // A copy: the stores through its arrays then cannot change its fields, which stay in
    // registers.
    const FastBlock b = block;
    constexpr std::int32_t BYTES = BITS / 8 * CHANNELS;
    const D d;
    const DI di;
    const auto n = static_cast<std::int32_t>(hn::Lanes(d));
    const std::int32_t runs = b.gathers_only ? 0 : RunsFor(b.ratio);
    std::int32_t doubtful = 0;
    // Every lane is computed, those past the count from the arrays' padding; only frames
    // below the count are stored and listed.
    const MD all = hn::FirstN(d, static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < b.count; k += n) {
        MD newer_sure = all;
        MD older_sure = all;
        MD left_sure = all;
        MD right_sure = all;
        VD left, right;
        Cubic<BITS, CHANNELS>(d, di, b, b.newer + k, runs, &left, &right, &newer_sure);
        VD newer_left = left, newer_right = right, older_left, older_right, w;
        if (crossfade) {
            Cubic<BITS, CHANNELS>(d, di, b, b.older + k, runs, &older_left, &older_right,
                                  &older_sure);
            w = hn::LoadU(d, b.fade + k);
            const VD bound = hn::IfThenZeroElse(hn::Eq(w, hn::Set(d, 1.0)), hn::Set(d, BOUND));
            const VD rest = hn::Sub(hn::Set(d, 1.0), w);
            left = Blend(newer_left, older_left, w, rest, bound, &left_sure);
            if (CHANNELS == 2) right = Blend(newer_right, older_right, w, rest, bound, &right_sure);
        }
        const auto frames = static_cast<std::size_t>(b.count - k < n ? b.count - k : n);
        // Lanes past the count take part, unlisted; the masks stay inside this branch (a mask
        // carried past a branch costs LLVM's WebAssembly code a lane shift each way).
        if (!hn::AllTrue(
                d, hn::And(hn::And(newer_sure, older_sure), hn::And(left_sure, right_sure)))) {
            if (crossfade) {
                left = BlendItself(d, newer_left, older_left, w, left, &left_sure);
                if (CHANNELS == 2)
                    right = BlendItself(d, newer_right, older_right, w, right, &right_sure);
                // Kept for the recomputation, which reuses the reads that the bound vouched for.
                hn::StoreInterleaved2(hn::DemoteTo(di, newer_left), hn::DemoteTo(di, newer_right),
                                      di, b.newer_values + 2 * k);
                hn::StoreInterleaved2(hn::DemoteTo(di, older_left), hn::DemoteTo(di, older_right),
                                      di, b.older_values + 2 * k);
            }
            // The lanes' frames and flags, listed without a branch per lane: in constant runs
            // (8-bit quiet passages, clipped tops) most vectors have some. Compressed in
            // registers and stored whole, into the arrays' padding (a compressing store to
            // memory is microcoded, and slow, on some CPUs).
            const MD valid = hn::FirstN(d, frames);
            const VD flags = hn::Add(
                hn::Add(
                    hn::IfThenElseZero(hn::AndNot(newer_sure, valid), hn::Set(d, UNSURE_NEWER)),
                    hn::IfThenElseZero(hn::AndNot(older_sure, valid), hn::Set(d, UNSURE_OLDER))),
                hn::IfThenElseZero(hn::AndNot(hn::And(left_sure, right_sure), valid),
                                   hn::Set(d, UNSURE_BLEND)));
            const VI lane_flags = hn::DemoteTo(di, flags);
            const auto listed = hn::Ne(lane_flags, hn::Zero(di));
            hn::StoreU(hn::Compress(lane_flags, listed), di, b.unsure + doubtful);
            hn::StoreU(hn::Compress(hn::Iota(di, k), listed), di, b.unsure_at + doubtful);
            doubtful += static_cast<std::int32_t>(hn::CountTrue(di, listed));
        }
        if (CHANNELS != 2) right = left;
        EncodeValues<BITS, CHANNELS>(d, di, left, right, frames, b.encoded + k * BYTES);
    }
    return doubtful;
}

std::int32_t ComputeBlock(std::int32_t bits, std::int32_t channels, bool crossfade,
                          const FastBlock& b) {
    if (bits == 16 && channels == 2) return BlockFor<16, 2>(b, crossfade);
    if (bits == 16) return BlockFor<16, 1>(b, crossfade);
    if (channels == 2) return BlockFor<8, 2>(b, crossfade);
    return BlockFor<8, 1>(b, crossfade);
}

// (double)(Ext(a) + Ext(b)) for a >= 0 and b > 0 whose sum is a normal double. The sum rounded
// once, s, and its exact error e (Knuth's two-sum, or Dekker's shorter one when a >= b is
// known) say where a + b = s + e lies. With s in [2^m, 2^(m+1)), e is at most half a double
// ulp of s, 2^(m-53), in magnitude, so s + e lies in s's binade, where the 64-bit grid is
// g = 2^(m-63), or below 2^m when s = 2^m. In s's binade the first rounding, to a 64-bit
// significand, gives s + RN_g(e), e rounded to a multiple of g with ties to the even multiple
// (s / g is even, so the even multiple makes the even sum); the second rounding of that exact
// value is the one addition s + RN_g(e) in doubles. RN_g(e) is (e + c) - c with c = 1.5 x
// 2^(m-11): e + c stays in c's binade, whose ulp is g, and c / g is even, so the addition rounds
// e as the first rounding does, and the subtraction is exact. Below 2^m (s = 2^m, e < 0, so
// |e| <= 2^(m-54), half the ulp there) both ways give s: the extended sum rounds to the grid
// g / 2 and then to s, a tie at s - 2^(m-54) going to s, whose significand is even; here
// RN_g(e) lies in [-2^(m-54), 0] and s + RN_g(e) rounds to s likewise.
template <bool A_NOT_BELOW_B> HWY_INLINE VD ExtendedSum(D d, VD a, VD b) {
    const DU du;
    const VD s = hn::Add(a, b);
    VD e;
    if constexpr (A_NOT_BELOW_B) {
        e = hn::Sub(b, hn::Sub(s, a));
    } else {
        const VD bb = hn::Sub(s, a);
        e = hn::Add(hn::Sub(a, hn::Sub(s, bb)), hn::Sub(b, bb));
    }
    const VD binade =
        hn::BitCast(d, hn::And(hn::BitCast(du, s), hn::Set(du, 0x7FF0000000000000ull)));
    const VD c = hn::Mul(binade, hn::Set(d, 0x1.8p-11));
    return hn::Add(s, hn::Sub(hn::Add(e, c), c));
}

// The first k >= from, k < count, where positions[k + 1] is not the extended sum of
// positions[k] and ratio; count when there is none. Reads positions[0 .. count] only.
std::int32_t FirstWrongStep(const double* positions, std::int32_t from, std::int32_t count,
                            double ratio) {
    const D d;
    const auto n = static_cast<std::int32_t>(hn::Lanes(d));
    const VD r = hn::Set(d, ratio);
    std::int32_t k = from;
    for (; k + n <= count; k += n) {
        const VD next = ExtendedSum<false>(d, hn::LoadU(d, positions + k), r);
        const intptr_t first = hn::FindFirstTrue(d, hn::Ne(next, hn::LoadU(d, positions + k + 1)));
        if (first >= 0) return k + static_cast<std::int32_t>(first);
    }
    for (; k < count; ++k) // the last few, one at a time
        if (static_cast<double>(Ext(positions[k]) + Ext(ratio)) != positions[k + 1]) return k;
    return count;
}

// Fills positions[from + j] = positions[from] + j step for 0 < j <= count - from, and returns
// the first k >= from, k < count, where positions[k + 1] is not the extended sum of
// positions[k] and ratio (count when there is none); from there on the positions are
// unspecified. Every position that it vouches for is checked as FirstWrongStep checks.
std::int32_t FillProgression(double* positions, std::int32_t from, std::int32_t count, double step,
                             double ratio) {
    const D d;
    const auto n = static_cast<std::int32_t>(hn::Lanes(d));
    const double start = positions[from];
    const VD r = hn::Set(d, ratio);
    const VD s = hn::Set(d, step);
    const VD p = hn::Set(d, start);
    const VD one = hn::Set(d, 1.0);
    VD j = hn::Iota(d, 0.0);
    std::int32_t k = from;
#if HWY_TARGET == HWY_WASM
    // Each position's successor from the next vector's positions, computed once: with two
    // lanes, one vector ahead costs less than a second product per vector.
    VD here = hn::Add(p, hn::Mul(j, s));
    for (; k + n <= count; k += n) {
        j = hn::Add(j, hn::Set(d, static_cast<double>(n)));
        const VD after = hn::Add(p, hn::Mul(j, s));
        const VD next = hn::CombineShiftRightBytes<8>(d, after, here);
        hn::StoreU(here, d, positions + k);
        const intptr_t first = hn::FindFirstTrue(d, hn::Ne(ExtendedSum<true>(d, here, r), next));
        if (first >= 0) return k + static_cast<std::int32_t>(first);
        here = after;
    }
    (void)one;
#else
    for (; k + n <= count; k += n) {
        const VD here = hn::Add(p, hn::Mul(j, s));
        j = hn::Add(j, one);
        const VD next = hn::Add(p, hn::Mul(j, s));
        j = hn::Add(j, hn::Set(d, static_cast<double>(n - 1)));
        hn::StoreU(here, d, positions + k);
        // Every position here is at least positions[from] > ratio (steps_from's condition).
        const intptr_t first = hn::FindFirstTrue(d, hn::Ne(ExtendedSum<true>(d, here, r), next));
        if (first >= 0) return k + static_cast<std::int32_t>(first);
    }
#endif
    for (; k < count; ++k) { // the last few, one at a time
        positions[k] = start + static_cast<double>(k - from) * step;
        if (static_cast<double>(Ext(positions[k]) + Ext(ratio)) !=
            start + static_cast<double>(k + 1 - from) * step)
            return k;
    }
    positions[count] = start + static_cast<double>(count - from) * step;
    return count;
}

} // namespace plova::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace plova {

#define PLOVA_TARGET(NAME, NEEDS)                                                                  \
    {#NAME, NEEDS, &N_##NAME::ComputeBlock, &N_##NAME::FirstWrongStep, &N_##NAME::FillProgression},

// Best first; the last entry is the portable target, which every CPU runs.
const FastTarget FAST_TARGETS[] = {
#if HWY_TARGETS & HWY_AVX3
    PLOVA_TARGET(AVX3, platform::CPU_AVX3)
#endif
#if HWY_TARGETS & HWY_AVX2
        PLOVA_TARGET(AVX2, platform::CPU_AVX2)
#endif
#if HWY_TARGETS & HWY_SSE4
            PLOVA_TARGET(SSE4, platform::CPU_SSE4)
#endif
#if HWY_TARGETS & HWY_SSSE3
                PLOVA_TARGET(SSSE3, platform::CPU_SSSE3)
#endif
#if HWY_TARGETS & HWY_NEON
                    PLOVA_TARGET(NEON, CPU_BASELINE)
#endif
#if HWY_TARGETS & HWY_WASM
                        PLOVA_TARGET(WASM, CPU_BASELINE)
#endif
#if HWY_TARGETS & HWY_EMU128
                            PLOVA_TARGET(EMU128, CPU_BASELINE)
#elif HWY_TARGETS & HWY_SCALAR
    PLOVA_TARGET(SCALAR, CPU_BASELINE)
#endif
};
const std::int32_t FAST_TARGET_COUNT = sizeof(FAST_TARGETS) / sizeof(FAST_TARGETS[0]);

} // namespace plova
#endif
