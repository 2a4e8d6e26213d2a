#include "learner/refine_threshold.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "learner/row_kernels.h"

namespace nimbrel {

bool refine_threshold(const std::vector<double>& z, const double* g, const double* h, double lambda, double G,
                      double H, double zmin, double zmax, double& threshold, double& gain, bool z_missing, int32_t B,
                      Workspace& ws) {
    const size_t n = z.size();
    if (n == 0 || zmax - zmin < 1e-12) return false;
    const double width = (zmax - zmin) / B;
    // Bins 0 .. B - 1, and bin B for the rows whose z is missing; each bin
    // sums its rows in row order.
    const size_t bins = static_cast<size_t>(B) + 1;
    clear_histograms(ws, bins, bins);
    double* hist = ws.hist.data();
    ws.bin_index.resize(n);
    bin_indices(z.data(), n, zmin, width, B, z_missing, ws.bin_index.data());
    scatter_add(ws.bin_index.data(), g, h, n, hist);
    return best_boundary(hist, B, width, zmin, G, H, lambda, z_missing, hist[2 * B], hist[2 * B + 1], threshold,
                         gain);
}

void reserve_histograms(Workspace& ws, size_t bins) {
    // A thread's share of the pairs changes from node to node: a buffer that
    // must grow takes a quarter more than asked, so it seldom grows again.
    if (ws.hist.size() < 2 * bins) resize_scratch(ws.hist, 2 * bins + 2 * bins / 4);
}

void clear_histograms(Workspace& ws, size_t bins, size_t used) {
    reserve_histograms(ws, bins);
    std::fill(ws.hist.begin(), ws.hist.begin() + static_cast<std::ptrdiff_t>(2 * used), 0.0);
}

bool best_boundary(const double* hist, int32_t B, double width, double zmin, double G, double H,
                   double lambda, bool with_missing, double Gm, double Hm, double& threshold, double& gain) {
    const double parent = G * G / (H + lambda);
    double best = 0.0, best_t = 0.0, GL = 0.0, HL = 0.0;
    bool found = false;
    for (int32_t i = 0; i <= B - 2; ++i) {
        GL += hist[2 * i];
        HL += hist[2 * i + 1];
        const double t = static_cast<double>(i + 1) * width + zmin;
        for (int side = with_missing ? 0 : 1; side < 2; ++side) {
            const double gl = side == 0 ? Gm + GL : GL;
            const double hl = side == 0 ? Hm + HL : HL;
            if (hl > 1e-12 && H - hl > 1e-12) {
                const double cand = gl * gl / (hl + lambda) + (G - gl) * (G - gl) / (H - hl + lambda) - parent;
                if (cand > best) {
                    best = cand;
                    best_t = t;
                    found = true;
                }
            }
        }
    }
    threshold = best_t;
    gain = best;
    return found;
}

}  // namespace nimbrel
