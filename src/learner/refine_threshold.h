// Best threshold on a one-dimensional projection of a node's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/workspace.h"

namespace nimbrel {

// Bins z into B equal-width bins over [zmin, zmax] and scores every
// bin boundary as a split (rows below it on the left). With z_missing, rows
// whose z is NaN are scored on both sides. Returns true when a boundary with
// positive gain exists; threshold and gain then hold the best one.
//
// This is the threshold rule of the pair searches in one call; the searches
// apply it block by block of rows for many pairs at once (the same bin
// indices, the same histogram sums in row order, the same best_boundary).
bool refine_threshold(const std::vector<double>& z, const double* g, const double* h, double lambda, double G,
                      double H, double zmin, double zmax, double& threshold, double& gain, bool z_missing, int32_t B,
                      Workspace& workspace);

// Makes the workspace's histogram hold at least `bins` bins
// (reserve_histograms) and zeroes its first `used` bins. A bin holds its
// gradient and hessian sums side by side.
void clear_histograms(Workspace& workspace, size_t bins, size_t used);

// Makes room in the workspace for at least `bins` histogram bins.
void reserve_histograms(Workspace& workspace, size_t bins);

// The threads' shares of a list of `pairs` pairs (pair_shares), each
// thread's histograms sized here, on the calling thread, for the pairs of its
// share: pair_bins(i) is the number of bins pair i of the list needs. Grown
// inside the search, they would come from each thread's own allocator arena,
// which keeps what a share that shrinks frees.
template <class PairBins>
std::vector<int64_t> shares_with_histograms(int64_t pairs, int threads, std::vector<Workspace>& workspaces,
                                            PairBins&& pair_bins) {
    std::vector<int64_t> shares = pair_shares(pairs, threads, workspaces);
    for (size_t t = 0; t + 1 < shares.size(); ++t) {
        size_t bins = 0;
        for (int64_t i = shares[t]; i < shares[t + 1]; ++i) bins += pair_bins(i);
        reserve_histograms(workspaces[t], bins);
    }
    return shares;
}

// Scans the boundaries i = 0 .. B - 2 of a gradient / hessian histogram whose
// bins have the given width from zmin; boundary i lies at (i + 1) * width +
// zmin and sends the bins up to i left. With `with_missing`, rows left out of
// the histogram (sums Gm, Hm) are first scored on the left side, then on the
// right. Writes the best boundary and its gain (0.0 and 0.0 when none has a
// positive gain) and returns whether one was found.
bool best_boundary(const double* hist, int32_t B, double width, double zmin, double G,
                   double H, double lambda, bool with_missing, double Gm, double Hm, double& threshold,
                   double& gain);

}  // namespace nimbrel
