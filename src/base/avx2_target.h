// Functions compiled for AVX2 inside a build that targets SSE2: each carries
// NIMBREL_AVX2 and runs only where avx2_kernels() (cpu_features.h) holds.
// NIMBREL_HAS_AVX2_FORMS tells whether this compiler builds such functions.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBREL_AVX2 __attribute__((target("avx2")))
#define NIMBREL_HAS_AVX2_FORMS 1
#endif
