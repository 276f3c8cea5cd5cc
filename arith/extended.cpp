// The operations of SoftExt on infinities and NaNs, kept out of line: the converter's loops
// inline the arithmetic on finite values and meet these cases rarely, if ever. And whether the
// x87's truncations can use fisttp.
#include "arith/extended.h"

#include "platform/platform.h"

namespace plova {

#if PLOVA_HAS_FISTTP_PATH
const bool ext_detail::HAS_FISTTP = (platform::cpu_features() & platform::CPU_SSE3) != 0;
#endif

SoftExt SoftExt::pick_nan(SoftExt a, SoftExt b) {
    if (a.kind_ != NAN_) return b;
    if (b.kind_ != NAN_) return a;
    if (a.sig_ != b.sig_) return a.sig_ > b.sig_ ? a : b;
    return a.neg_ ? b : a;
}

SoftExt SoftExt::add_special(SoftExt a, SoftExt b) {
    if (a.kind_ == NAN_ || b.kind_ == NAN_) return pick_nan(a, b);
    if (a.kind_ == INF && b.kind_ == INF && a.neg_ != b.neg_)
        return special(true, NAN_, DEFAULT_NAN_BITS);
    return a.kind_ == INF ? a : b;
}

SoftExt SoftExt::mul_special(SoftExt a, SoftExt b) {
    if (a.kind_ == NAN_ || b.kind_ == NAN_) return pick_nan(a, b);
    if (a.kind_ == ZERO || b.kind_ == ZERO) return special(true, NAN_, DEFAULT_NAN_BITS);
    return special(a.neg_ != b.neg_, INF, 0);
}

SoftExt SoftExt::div_special(SoftExt a, SoftExt b) {
    if (a.kind_ == NAN_ || b.kind_ == NAN_) return pick_nan(a, b);
    const bool neg = a.neg_ != b.neg_;
    if (a.kind_ == b.kind_) return special(true, NAN_, DEFAULT_NAN_BITS); // 0/0, inf/inf
    if (a.kind_ == INF || b.kind_ == ZERO) return special(neg, INF, 0);
    return zero(neg); // zero / finite or infinity, finite / infinity
}

} // namespace plova
