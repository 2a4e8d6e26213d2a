// Which vector instruction set the hot loops run with.
#pragma once

namespace nimbrel {

// True when the row kernels take their AVX2 forms: the processor and the
// operating system support AVX2, and NIMBREL_KERNELS=baseline is not set in
// the environment (it forces the SSE2 forms every x86-64 processor has).
// Decided once per process. Both forms give the same bits: every vector lane
// performs the IEEE operations of the scalar code, in the same order, and no
// form uses fused multiply-add.
bool avx2_kernels();

}  // namespace nimbrel
