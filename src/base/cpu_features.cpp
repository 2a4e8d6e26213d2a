#include "base/cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace nimbrel {

namespace {

bool detect_avx2() {
    const char* forced = std::getenv("NIMBREL_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return false;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // Also checks that the operating system saves the 256-bit registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool avx2_kernels() {
    static const bool use = detect_avx2();
    return use;
}

}  // namespace nimbrel
