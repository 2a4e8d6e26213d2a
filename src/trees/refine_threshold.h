// Best threshold on a one-dimensional projection of a node's rows.
#pragma once

#include <vector>

#include "trees/workspace.h"

namespace nimbrel {

// Bins z into g_hist_bins equal-width bins over [zmin, zmax] and scores every
// bin boundary as a split (rows below it on the left). With z_missing, rows
// whose z is NaN are scored on both sides. Returns true when a boundary with
// positive gain exists; threshold and gain then hold the best one.
bool refine_threshold(const std::vector<double>& z, const double* g, const double* h, double lambda, double G,
                      double H, double zmin, double zmax, double& threshold, double& gain, bool z_missing,
                      Workspace& workspace);

}  // namespace nimbrel
