// Per-row kernels of the threshold searches, computed for several rows at
// once (one vector lane per row). Every row's result comes from the same
// IEEE operations, in the same order, as the row alone would give; no sum
// runs across rows here, and the histogram sums of scatter_add run row by
// row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

// z[k] = x1[k] * u + x2[k] * t for k < n; zmin and zmax become the smallest
// and largest non-NaN z (+infinity and -infinity when there is none). Which
// of -0.0 and +0.0 is reported when both occur is left open: they compare
// equal, and the searches use zmin and zmax only in ways where the sign of a
// zero cannot matter.
void project_pair(const double* x1, const double* x2, double u, double t, size_t n, double* z, double& zmin,
                  double& zmax);

// idx[k] = the bin of z[k] among B equal-width bins of the given width from
// zmin: (z[k] - zmin) / width truncated toward zero, clamped to [0, B - 1].
// With `missing_bin`, a NaN z[k] gets index B instead.
void bin_indices(const double* z, size_t n, double zmin, double width, int32_t B, bool missing_bin, int32_t* idx);

// hist_g[idx[k]] += g[k] and hist_h[idx[k]] += h[k], k = 0, 1, ..., n - 1.
void scatter_add(const int32_t* idx, const double* g, const double* h, size_t n, double* hist_g, double* hist_h);

}  // namespace nimbrel
