// The platform unit's processor: the instruction sets that the fast path may use (cpuid, and
// xgetbv for the registers that the system saves), and the x87's precision control. The same
// on every system; what only the system can tell comes from its file (platform/internal.h).
#include "platform/internal.h"
#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace plova::platform {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// CPUID leaf 1, ECX.
constexpr unsigned ECX_SSE3 = 1u << 0, ECX_SSSE3 = 1u << 9, ECX_FMA = 1u << 12,
                   ECX_SSE41 = 1u << 19, ECX_SSE42 = 1u << 20, ECX_OSXSAVE = 1u << 27,
                   ECX_AVX = 1u << 28;
// CPUID leaf 7, sub-leaf 0, EBX.
constexpr unsigned EBX_BMI = 1u << 3, EBX_AVX2 = 1u << 5, EBX_BMI2 = 1u << 8,
                   EBX_AVX512F = 1u << 16, EBX_AVX512DQ = 1u << 17, EBX_AVX512BW = 1u << 30,
                   EBX_AVX512VL = 1u << 31;
// XCR0: the register state that the system saves: SSE and AVX, and AVX-512's opmask and upper
// ZMM halves and registers.
constexpr std::uint64_t XCR0_AVX = 0x6, XCR0_AVX512 = 0xE0;

bool has(unsigned reg, unsigned bits) {
    return (reg & bits) == bits;
}

std::uint64_t xcr0() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return std::uint64_t{hi} << 32 | lo;
}

// Whether the system lets this process use AVX-512: it saves the registers' state, or will at
// their first use.
bool system_allows_avx512(std::uint64_t saved_state) {
    return (saved_state & XCR0_AVX512) == XCR0_AVX512 || internal::avx512_enabled_on_first_use();
}

} // namespace

std::uint32_t cpu_features() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    const unsigned ecx1 = c;
    unsigned ebx7 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        ebx7 = b;
    }
    std::uint32_t features = 0;
    if (has(ecx1, ECX_SSE3)) features |= CPU_SSE3;
    if (has(ecx1, ECX_SSSE3)) features |= CPU_SSSE3;
    if (has(ecx1, ECX_SSE41 | ECX_SSE42)) features |= CPU_SSE4;
    const std::uint64_t saved_state = has(ecx1, ECX_OSXSAVE) ? xcr0() : 0;
    const bool avx = has(ecx1, ECX_AVX | ECX_OSXSAVE) && (saved_state & XCR0_AVX) == XCR0_AVX;
    const bool avx2 = avx && has(ecx1, ECX_FMA) && has(ebx7, EBX_AVX2 | EBX_BMI | EBX_BMI2);
    if (avx2) features |= CPU_AVX2;
    if (avx2 && has(ebx7, EBX_AVX512F | EBX_AVX512DQ | EBX_AVX512BW | EBX_AVX512VL) &&
        system_allows_avx512(saved_state))
        features |= CPU_AVX3;
    return features;
}

#else

std::uint32_t cpu_features() {
    return 0; // NEON is the baseline of aarch64 builds; other systems run the portable target
}

#endif

#if PLOVA_X87_CONTROL

// Both claim to touch memory ("memory"), so that no call which may touch memory, the work of
// with_extended_precision among them, moves across them.
std::uint16_t x87_control() {
    std::uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

void set_x87_control(std::uint16_t word) {
    __asm__ volatile("fldcw %0" : : "m"(word) : "memory");
}

std::uint16_t enter_extended_precision() {
    const std::uint16_t saved = x87_control();
    if ((saved & X87_PRECISION_MASK) != X87_PRECISION_64)
        set_x87_control(static_cast<std::uint16_t>(saved | X87_PRECISION_64));
    return saved;
}

void leave_extended_precision(std::uint16_t saved) {
    if ((saved & X87_PRECISION_MASK) != X87_PRECISION_64) set_x87_control(saved);
}

#else

// No x87 arithmetic: extended precision is computed in software.
std::uint16_t x87_control() {
    return 0;
}
void set_x87_control(std::uint16_t) {}
std::uint16_t enter_extended_precision() {
    return 0;
}
void leave_extended_precision(std::uint16_t) {}

#endif

} // namespace plova::platform
