// What Highway 1.0.3's WebAssembly SIMD target (HWY_WASM) lacks for the fast path's kernels,
// written with SIMD128 intrinsics: the double-precision operations (that target declares no
// doubles) and byte table lookups by i8x16.swizzle (its own loops over the bytes one at a time,
// which made the kernels about four times slower). Included by shift/fast_kernels.cpp only in
// its pass for HWY_WASM, after hwy/highway.h, so that these overloads join Highway's own in its
// namespace: the kernels call them as they call any Highway operation. Not installed.
//
// Every operation rounds as its name says, once, to nearest-even: SIMD128 has no fused
// multiply-add, so MulAdd and its kin are a multiplication and an addition, two roundings,
// which the error bound at the top of fast_kernels.cpp counts already (it allows a rounding
// for every product and every sum).
#ifndef PLOVA_SHIFT_FAST_WASM_H
#define PLOVA_SHIFT_FAST_WASM_H

#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>

namespace hwy::HWY_NAMESPACE {

// ------------------------------ doubles, two lanes (or one, in a partial vector)

template <std::size_t N> HWY_API Vec128<double, N> Set(Simd<double, N, 0>, double t) {
    return Vec128<double, N>{wasm_f64x2_splat(t)};
}

template <std::size_t N>
HWY_API Vec128<double, N> operator+(Vec128<double, N> a, Vec128<double, N> b) {
    return Vec128<double, N>{wasm_f64x2_add(a.raw, b.raw)};
}
template <std::size_t N>
HWY_API Vec128<double, N> operator-(Vec128<double, N> a, Vec128<double, N> b) {
    return Vec128<double, N>{wasm_f64x2_sub(a.raw, b.raw)};
}
template <std::size_t N>
HWY_API Vec128<double, N> operator*(Vec128<double, N> a, Vec128<double, N> b) {
    return Vec128<double, N>{wasm_f64x2_mul(a.raw, b.raw)};
}

// mul x + add, add - mul x, mul x - sub: two roundings each (above).
template <std::size_t N>
HWY_API Vec128<double, N> MulAdd(Vec128<double, N> mul, Vec128<double, N> x,
                                 Vec128<double, N> add) {
    return mul * x + add;
}
template <std::size_t N>
HWY_API Vec128<double, N> NegMulAdd(Vec128<double, N> mul, Vec128<double, N> x,
                                    Vec128<double, N> add) {
    return add - mul * x;
}
template <std::size_t N>
HWY_API Vec128<double, N> MulSub(Vec128<double, N> mul, Vec128<double, N> x,
                                 Vec128<double, N> sub) {
    return mul * x - sub;
}

template <std::size_t N> HWY_API Vec128<double, N> Trunc(Vec128<double, N> v) {
    return Vec128<double, N>{wasm_f64x2_trunc(v.raw)};
}
template <std::size_t N> HWY_API Vec128<double, N> Floor(Vec128<double, N> v) {
    return Vec128<double, N>{wasm_f64x2_floor(v.raw)};
}
template <std::size_t N> HWY_API Vec128<double, N> Abs(Vec128<double, N> v) {
    return Vec128<double, N>{wasm_f64x2_abs(v.raw)};
}

template <std::size_t N>
HWY_API Mask128<double, N> operator==(Vec128<double, N> a, Vec128<double, N> b) {
    return Mask128<double, N>{wasm_f64x2_eq(a.raw, b.raw)};
}
template <std::size_t N>
HWY_API Mask128<double, N> operator!=(Vec128<double, N> a, Vec128<double, N> b) {
    return Mask128<double, N>{wasm_f64x2_ne(a.raw, b.raw)};
}
template <std::size_t N>
HWY_API Mask128<double, N> operator<=(Vec128<double, N> a, Vec128<double, N> b) {
    return Mask128<double, N>{wasm_f64x2_le(a.raw, b.raw)};
}
// Highway's own operator< for every lane type asks for operator>.
template <std::size_t N>
HWY_API Mask128<double, N> operator>(Vec128<double, N> a, Vec128<double, N> b) {
    return Mask128<double, N>{wasm_f64x2_gt(a.raw, b.raw)};
}

// ------------------------------ masks as bits

// Highway's own go through memory; SIMD128 has an instruction for each.
HWY_API bool AllFalse(Full128<double>, Mask128<double> m) {
    return !wasm_v128_any_true(m.raw);
}
HWY_API intptr_t FindFirstTrue(Full128<double>, Mask128<double> m) {
    const std::uint32_t bits = wasm_i64x2_bitmask(m.raw);
    return bits == 0 ? -1 : static_cast<intptr_t>(Num0BitsBelowLS1Bit_Nonzero32(bits));
}

// The lanes of a vector of two 32-bit lanes, the upper half of the register ignored.
constexpr std::uint32_t HALF_VECTOR_LANES = 3;
HWY_API std::size_t CountTrue(Simd<std::int32_t, 2, 0>, Mask128<std::int32_t, 2> m) {
    return PopCount(wasm_i32x4_bitmask(m.raw) & HALF_VECTOR_LANES);
}
HWY_API Vec128<std::int32_t, 2> Compress(Vec128<std::int32_t, 2> v, Mask128<std::int32_t, 2> m) {
    return detail::Compress(v, wasm_i32x4_bitmask(m.raw) & HALF_VECTOR_LANES);
}

// ------------------------------ byte table lookups

// bytes[from[i]] for every byte i, 0 where from[i] is 16 or more, as Highway's own loop does.
// More specialised than Highway's template (both vectors of one type), so its table lookups
// of lanes, their indices and Compress, which call this with such pairs, come here.
template <typename T, std::size_t N>
HWY_API Vec128<T, N> TableLookupBytes(Vec128<T, N> bytes, Vec128<T, N> from) {
    return Vec128<T, N>{wasm_i8x16_swizzle(bytes.raw, from.raw)};
}

} // namespace hwy::HWY_NAMESPACE

#endif
