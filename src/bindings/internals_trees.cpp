// Test hooks for the tree learners: candidate sampling, screening, threshold
// refinement and the pair search.
// Arguments are checked only as far as needed to keep the calls in bounds.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bindings/arrays.h"
#include "bindings/internals.h"
#include "params/params.h"
#include "tree/node.h"
#include "learner/candidates.h"
#include "learner/column_kernels.h"
#include "learner/pair_moments.h"
#include "learner/pair_search.h"
#include "learner/refine_threshold.h"
#include "learner/row_kernels.h"
#include "learner/row_kernels_tail.h"
#include "learner/row_sides.h"
#include "learner/workspace.h"

namespace py = pybind11;

namespace nimbrel::internals {

namespace {

using bindings::DArray;
using bindings::IArray;
using bindings::to_array;
using bindings::value_error;

std::vector<double> to_vector(const DArray& a) { return std::vector<double>(a.data(), a.data() + a.size()); }

// The sides of n rows as the divisions take them (1 for a row going right).
std::vector<uint8_t> row_sides(const IArray& sides, size_t n) {
    if (static_cast<size_t>(sides.size()) != n) value_error("sides: expected one side per value");
    std::vector<uint8_t> side(n);
    for (size_t k = 0; k < n; ++k) {
        const int32_t s = sides.data()[k];
        if (s != 0 && s != 1) value_error("sides: expected 0 (left) or 1 (right)");
        side[k] = static_cast<uint8_t>(s);
    }
    return side;
}

void check_hist_bins(int32_t bins) {
    if (bins < 1) value_error("hist_bins: expected at least 1, got " + std::to_string(bins));
}

// Number of draws separating `rng` from a fresh engine seeded with `seed`
// (-1 when more than `limit`).
int64_t draws_since_seed(const std::mt19937& rng, uint32_t seed, int64_t limit) {
    std::mt19937 ref(seed);
    for (int64_t k = 0; k <= limit; ++k) {
        if (ref == rng) return k;
        ref();
    }
    return -1;
}

void check_rows(const std::vector<int32_t>& rows, size_t n_rows, size_t n_g) {
    for (int32_t r : rows)
        if (r < 0 || static_cast<size_t>(r) >= n_rows || static_cast<size_t>(r) >= n_g)
            value_error("rows: index " + std::to_string(r) + " outside the matrix or the gradient");
}

// The columns of row-major X (n rows of p values), every row in order, as
// the builders cache a node's columns, with their run bounds
// (gather_run_columns).
struct CachedColumns {
    size_t n, p, runs;
    std::vector<double> cols;
    std::vector<float> bounds;  // lower bounds column after column, then upper bounds

    CachedColumns(const double* X, size_t n_rows, size_t n_columns)
        : n(n_rows), p(n_columns), runs(bound_runs(n_rows)), cols(n_rows * n_columns), bounds(2 * n_columns * runs) {
        std::vector<int32_t> rows(n);
        for (size_t k = 0; k < n; ++k) rows[k] = static_cast<int32_t>(k);
        gather_run_columns(X, static_cast<int32_t>(p), rows.data(), n, 0, p, cols.data(), n, bounds.data(),
                           bounds.data() + p * runs, 0, runs);
    }

    const double* column(size_t i) const { return cols.data() + i * n; }
    const float* lo(size_t i) const { return bounds.data() + i * runs; }
    const float* hi(size_t i) const { return bounds.data() + (p + i) * runs; }
};

// The columns of a (rows x 4) array, one after another: column j's n
// values from j * n.
std::vector<double> four_columns(const DArray& X) {
    const size_t n = static_cast<size_t>(X.shape(0));
    std::vector<double> cols(4 * n);
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < 4; ++j) cols[j * n + k] = X.data()[k * 4 + j];
    return cols;
}

// The four columns of X2 (rows x 4, one row per entry of x1), one after
// another, for the quad hooks; for_blocks(fn) calls fn(r0, len, inter) for
// every block of `block` rows with the block's columns interleaved in inter.
struct QuadColumns {
    size_t n, block;
    std::vector<double> cols;

    QuadColumns(const DArray& x1, const DArray& X2, size_t block_rows)
        : n(static_cast<size_t>(x1.size())), block(block_rows) {
        if (X2.ndim() != 2 || X2.shape(1) != 4 || static_cast<size_t>(X2.shape(0)) != n)
            value_error("X2: expected one row of four values per entry of x1");
        if (block < 1) value_error("block: expected at least one row");
        cols = four_columns(X2);
    }

    const double* column(size_t j) const { return cols.data() + j * n; }

    template <class Fn>
    void for_blocks(Fn&& fn) const {
        std::vector<double> inter(4 * std::min(block, n));
        for (size_t r0 = 0; r0 < n; r0 += block) {
            const size_t len = std::min(block, n - r0);
            const double* x[4] = {column(0) + r0, column(1) + r0, column(2) + r0, column(3) + r0};
            interleave_columns4(x, len, inter.data());
            fn(r0, len, inter.data());
        }
    }
};

// count sets of pair moments as a count x 9 array, the sums in the order
// S0, T0, S1, S2, S11, S22, S12, T1, T2.
py::array_t<double> moments_array(const PairMoments* m, size_t count) {
    py::array_t<double> out({count, size_t{9}});
    double* o = out.mutable_data();
    for (size_t j = 0; j < count; ++j) {
        const double v[9] = {m[j].S0, m[j].T0, m[j].S1, m[j].S2, m[j].S11, m[j].S22, m[j].S12, m[j].T1, m[j].T2};
        std::copy(v, v + 9, o + 9 * j);
    }
    return out;
}

}  // namespace

void register_trees(py::module_& m) {
    // Candidates drawn from a fresh engine seeded with `seed`; also returns
    // how many 32-bit draws the call consumed.
    m.def(
        "get_feature_candidates",
        [](int32_t p, double colsample, uint32_t seed) {
            if (p < 0) value_error("p: expected a non-negative feature count");
            std::mt19937 rng(seed);
            std::vector<int32_t> out = get_feature_candidates(p, colsample, rng);
            return py::make_tuple(out, draws_since_seed(rng, seed, 100000));
        },
        py::arg("p"), py::arg("colsample"), py::arg("seed"));

    m.def(
        "screen",
        [](const DArray& X, const std::vector<int32_t>& rows, const DArray& g, int32_t n_screen,
           const std::vector<int32_t>& candidates) {
            if (X.ndim() != 2) value_error("X: expected a two-dimensional array");
            const int32_t p = static_cast<int32_t>(X.shape(1));
            check_rows(rows, static_cast<size_t>(X.shape(0)), static_cast<size_t>(g.size()));
            for (int32_t f : candidates)
                if (f < 0 || f >= p) value_error("candidates: feature " + std::to_string(f) + " out of range");
            return screen(X.data(), p, rows, to_vector(g), n_screen, candidates);
        },
        py::arg("X"), py::arg("rows"), py::arg("g"), py::arg("n_screen"), py::arg("candidates"));

    // (found, threshold, gain); threshold and gain are NaN when the function
    // left them unwritten.
    m.def(
        "refine_threshold",
        [](const DArray& z, const DArray& g, const DArray& h, double lam, double G, double H, double zmin,
           double zmax, bool z_missing, int32_t hist_bins) {
            if (g.size() < z.size() || h.size() < z.size()) value_error("g, h: expected one entry per z");
            check_hist_bins(hist_bins);
            Workspace ws;
            double thr = std::numeric_limits<double>::quiet_NaN();
            double gain = std::numeric_limits<double>::quiet_NaN();
            const bool found =
                refine_threshold(to_vector(z), g.data(), h.data(), lam, G, H, zmin, zmax, thr, gain, z_missing,
                                 hist_bins, ws);
            return py::make_tuple(found, thr, gain);
        },
        py::arg("z"), py::arg("g"), py::arg("h"), py::arg("lam"), py::arg("G"), py::arg("H"), py::arg("zmin"),
        py::arg("zmax"), py::arg("z_missing"), py::arg("hist_bins") = 64);

    // A node's totals (sum h, -sum g) by the pass over its rows and from
    // its sums G and H, as (Sh, Tg) pairs.
    m.def(
        "node_totals",
        [](const DArray& gs, const DArray& hs) {
            if (gs.size() != hs.size()) value_error("gs, hs: expected the same length");
            const size_t n = static_cast<size_t>(gs.size());
            double G = 0.0, H = 0.0;
            for (size_t k = 0; k < n; ++k) {
                G += gs.data()[k];
                H += hs.data()[k];
            }
            double Sh, Tg, Sh2, Tg2;
            const RowDerivatives d{gs.data(), hs.data(), nullptr, n};
            node_totals(d, Sh, Tg);
            node_totals(G, H, d, Sh2, Tg2);
            return py::make_tuple(py::make_tuple(Sh, Tg), py::make_tuple(Sh2, Tg2));
        },
        py::arg("gs"), py::arg("hs"));

    // The columns of X (row-major) at the listed rows, with their run
    // bounds, as the histogram builder gathers them: (columns x rows array,
    // lower bounds, upper bounds), the bounds columns x runs of float32.
    m.def(
        "gather_run_columns",
        [](const DArray& X, const IArray& rows) {
            if (X.ndim() != 2) value_error("X: expected a two-dimensional array");
            const int32_t p = static_cast<int32_t>(X.shape(1));
            const size_t n = static_cast<size_t>(rows.size());
            for (size_t k = 0; k < n; ++k)
                if (rows.data()[k] < 0 || rows.data()[k] >= X.shape(0)) value_error("rows: expected rows of X");
            const size_t runs = bound_runs(n);
            py::array_t<double> cols({static_cast<py::ssize_t>(p), static_cast<py::ssize_t>(n)});
            py::array_t<float> lo({static_cast<py::ssize_t>(p), static_cast<py::ssize_t>(runs)});
            py::array_t<float> hi({static_cast<py::ssize_t>(p), static_cast<py::ssize_t>(runs)});
            gather_run_columns(X.data(), p, rows.data(), n, 0, static_cast<size_t>(p), cols.mutable_data(), n,
                               lo.mutable_data(), hi.mutable_data(), 0, runs);
            return py::make_tuple(cols, lo, hi);
        },
        py::arg("X"), py::arg("rows"));

    // A node's column divided as its rows are (sides: 1 for a row going
    // right), as the histogram builder divides screening's copy: the left
    // rows' values, then the right rows', each in their order.
    m.def(
        "divide_column",
        [](const DArray& column, const IArray& sides) {
            const size_t n = static_cast<size_t>(column.size());
            const std::vector<uint8_t> side = row_sides(sides, n);
            std::vector<double> values = to_vector(column), scratch(n);
            divide_column(values.data(), side.data(), n, scratch.data());
            return to_array(values);
        },
        py::arg("column"), py::arg("sides"));

    // The sides of rows under a split as the builders work them out before
    // they divide a node's rows (1 for a row going right), with the number
    // going right: single_sides, pair_sides and direction_sides (terms x
    // rows values).
    m.def(
        "single_sides",
        [](const DArray& x, double threshold, int32_t nan_right) {
            const size_t n = static_cast<size_t>(x.size());
            std::vector<uint8_t> side(n);
            const size_t right = single_sides(x.data(), threshold, nan_right, n, side.data());
            return py::make_tuple(std::vector<int32_t>(side.begin(), side.end()), right);
        },
        py::arg("x"), py::arg("threshold"), py::arg("nan_right"));
    m.def(
        "pair_sides",
        [](const DArray& x1, const DArray& x2, double weight, double weight2, double bias, int32_t nan_right) {
            const size_t n = static_cast<size_t>(x1.size());
            if (static_cast<size_t>(x2.size()) != n) value_error("x2: expected as many values as x1");
            std::vector<uint8_t> side(n);
            const size_t right = pair_sides(x1.data(), x2.data(), weight, weight2, bias, nan_right, n, side.data());
            return py::make_tuple(std::vector<int32_t>(side.begin(), side.end()), right);
        },
        py::arg("x1"), py::arg("x2"), py::arg("weight"), py::arg("weight2"), py::arg("bias"), py::arg("nan_right"));
    m.def(
        "direction_sides",
        [](const DArray& terms, const DArray& coef, double bias, int32_t nan_right) {
            if (terms.ndim() != 2) value_error("terms: expected one row of values per term");
            const size_t count = static_cast<size_t>(terms.shape(0)), n = static_cast<size_t>(terms.shape(1));
            if (static_cast<size_t>(coef.size()) != count) value_error("coef: expected one coefficient per term");
            std::vector<const double*> columns(count);
            for (size_t t = 0; t < count; ++t) columns[t] = terms.data() + t * n;
            std::vector<uint8_t> side(n);
            const size_t right = direction_sides(columns.data(), coef.data(), count, bias, nan_right, n, side.data());
            return py::make_tuple(std::vector<int32_t>(side.begin(), side.end()), right);
        },
        py::arg("terms"), py::arg("coef"), py::arg("bias"), py::arg("nan_right"));

    // The same column with only one side's values kept where that side's
    // child finds them (keep_side_values): the left side's from the front,
    // the right side's at the back; the other entries are left unspecified.
    m.def(
        "keep_side_values",
        [](const DArray& column, const IArray& sides, bool right) {
            const std::vector<uint8_t> side = row_sides(sides, static_cast<size_t>(column.size()));
            std::vector<double> values = to_vector(column);
            keep_side_values(values.data(), side.data(), values.size(), right);
            return to_array(values);
        },
        py::arg("column"), py::arg("sides"), py::arg("right"));

    // The run bounds of the columns of a (columns x rows) array in place, as
    // the builders take them for a node whose columns are already cached:
    // (lower, upper), each columns x runs of float32.
    m.def(
        "column_run_bounds",
        [](const DArray& cols) {
            if (cols.ndim() != 2) value_error("cols: expected a two-dimensional array");
            const size_t o = static_cast<size_t>(cols.shape(0)), n = static_cast<size_t>(cols.shape(1));
            const size_t runs = bound_runs(n);
            py::array_t<float> lo({static_cast<py::ssize_t>(o), static_cast<py::ssize_t>(runs)});
            py::array_t<float> hi({static_cast<py::ssize_t>(o), static_cast<py::ssize_t>(runs)});
            column_run_bounds(cols.data(), n, n, o, lo.mutable_data(), hi.mutable_data());
            return py::make_tuple(lo, hi);
        },
        py::arg("cols"));

    // The range of the projections (x * wx + y * wy) / norm of the two
    // columns of X (rows x 2), block by block as the lineage builder sweeps
    // them: (with the run bounds, without), each (zmin, zmax, any_nan).
    // `clean` tells the bounded sweep that neither column holds a NaN.
    m.def(
        "scaled_range_runs",
        [](const DArray& X, double wx, double wy, double norm, bool clean) {
            if (X.ndim() != 2 || X.shape(1) != 2) value_error("X: expected a two-column array");
            if (!(std::isfinite(norm) && norm > 0.0)) value_error("norm: expected a finite, positive value");
            const size_t n = static_cast<size_t>(X.shape(0));
            const CachedColumns c(X.data(), n, 2);
            const double* x = c.column(0);
            const double* y = c.column(1);
            double zmin[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
            double zmax[2] = {-zmin[0], -zmin[0]};
            bool nan[2] = {false, false};
            for_row_blocks(n, [&](size_t r0, size_t len) {
                const size_t j = r0 / kBoundRows;
                widen_scaled_projection_range_runs(x + r0, y + r0, c.lo(0) + j, c.hi(0) + j, c.lo(1) + j, c.hi(1) + j,
                                                   wx, wy, norm, len, clean, zmin[0], zmax[0], nan[0]);
                widen_scaled_projection_range(x + r0, y + r0, wx, wy, norm, len, zmin[1], zmax[1], nan[1]);
            });
            return py::make_tuple(py::make_tuple(zmin[0], zmax[0], nan[0]), py::make_tuple(zmin[1], zmax[1], nan[1]));
        },
        py::arg("X"), py::arg("wx"), py::arg("wy"), py::arg("norm"), py::arg("clean"));

    // The lineage builder's bin offsets of the projections (x * wx + y *
    // wy) / norm against zmin and width, B bins: (the kernel's, the
    // one-row definition's), each as bins (offsets halved) with B for a
    // missing projection when missing_bin holds. zmin and width must come
    // from the rows' own range, as the builder takes them.
    m.def(
        "scaled_bins",
        [](const DArray& x, const DArray& y, double wx, double wy, double norm, double zmin, double width, int32_t B,
           bool missing_bin) {
            const size_t n = static_cast<size_t>(x.size());
            if (static_cast<size_t>(y.size()) != n) value_error("y: expected one entry per entry of x");
            if (B < 1) value_error("B: expected at least one bin");
            std::vector<int32_t> kernel(n), row(n);
            scaled_projection_bin_indices(x.data(), y.data(), wx, wy, norm, zmin, width, B, missing_bin, n,
                                          kernel.data());
            tail::scaled_projection_bin_indices(x.data(), y.data(), wx, wy, norm, zmin, width, B, missing_bin, 0, n,
                                                row.data());
            for (size_t k = 0; k < n; ++k) {
                kernel[k] /= 2;
                row[k] /= 2;
            }
            return py::make_tuple(kernel, row);
        },
        py::arg("x"), py::arg("y"), py::arg("wx"), py::arg("wy"), py::arg("norm"), py::arg("zmin"), py::arg("width"),
        py::arg("B"), py::arg("missing_bin"));

    // Masked moments of the four pairs (x1, X2[:, j]), computed together
    // from the interleaved columns of X2 (rows x 4) and each on its own:
    // (together, alone), both 4 x 9 arrays with the sums in the order S0,
    // T0, S1, S2, S11, S22, S12, T1, T2. `block` rows go per call, as the
    // pair search's blocks do.
    m.def(
        "masked_moments_quad",
        [](const DArray& x1, const DArray& X2, const DArray& gs, const DArray& hs, size_t block) {
            const QuadColumns q(x1, X2, block);
            if (static_cast<size_t>(gs.size()) != q.n || static_cast<size_t>(hs.size()) != q.n)
                value_error("gs, hs: expected one entry per entry of x1");
            PairMoments together[4], alone[4];
            PairMoments* acc[4] = {&together[0], &together[1], &together[2], &together[3]};
            q.for_blocks([&](size_t r0, size_t len, const double* inter) {
                add_masked_moments_quad(x1.data() + r0, inter, gs.data() + r0, hs.data() + r0, len, acc);
            });
            for (size_t j = 0; j < 4; ++j)
                alone[j] = masked_pair_moments(x1.data(), q.column(j), gs.data(), hs.data(), q.n);
            return py::make_tuple(moments_array(together, 4), moments_array(alone, 4));
        },
        py::arg("x1"), py::arg("X2"), py::arg("gs"), py::arg("hs"), py::arg("block") = kBlockRows);

    // Masked moments of the pairs of the four columns of X (rows x 4) in
    // add_masked_moments_block's order, pair i summed there only where
    // present[i] holds: (together, alone), both 6 x 9 as in
    // masked_moments_quad, zeros for a pair not summed. `block` rows go per
    // call.
    m.def(
        "masked_moments_block",
        [](const DArray& X, const DArray& gs, const DArray& hs, const std::vector<bool>& present, size_t block) {
            if (X.ndim() != 2 || X.shape(1) != 4) value_error("X: expected an array of rows of four values");
            const size_t n = static_cast<size_t>(X.shape(0));
            if (static_cast<size_t>(gs.size()) != n || static_cast<size_t>(hs.size()) != n)
                value_error("gs, hs: expected one entry per row of X");
            if (present.size() != static_cast<size_t>(kBlockPairs)) value_error("present: expected six flags");
            if (block < 1) value_error("block: expected at least one row");
            const std::vector<double> cols = four_columns(X);
            PairMoments together[kBlockPairs], alone[kBlockPairs];
            PairMoments* acc[kBlockPairs];
            for (int i = 0; i < kBlockPairs; ++i) acc[i] = present[i] ? &together[i] : nullptr;
            for (size_t r0 = 0; r0 < n; r0 += block) {
                const size_t len = std::min(block, n - r0);
                const double* x[4] = {&cols[r0], &cols[n + r0], &cols[2 * n + r0], &cols[3 * n + r0]};
                add_masked_moments_block(x, gs.data() + r0, hs.data() + r0, len, acc);
            }
            for (int i = 0; i < kBlockPairs; ++i)
                if (present[i])
                    alone[i] = masked_pair_moments(&cols[kBlockFirst[i] * n], &cols[kBlockSecond[i] * n], gs.data(),
                                                   hs.data(), n);
            return py::make_tuple(moments_array(together, kBlockPairs), moments_array(alone, kBlockPairs));
        },
        py::arg("X"), py::arg("gs"), py::arg("hs"), py::arg("present"), py::arg("block") = kBlockRows);

    // The cross moments (sum of h * x1 * x2) of the four pairs (x1, X2[:, j]),
    // block by block as in masked_moments_quad: (passes, alone), passes the
    // sums of the same quad taken three times in one pass of several quads
    // (3 x 4), alone each pair's sum on its own (4).
    m.def(
        "cross_moments_quad",
        [](const DArray& x1, const DArray& X2, const DArray& hs, size_t block) {
            const QuadColumns q(x1, X2, block);
            if (static_cast<size_t>(hs.size()) != q.n) value_error("hs: expected one entry per entry of x1");
            std::vector<std::vector<double>> passes(3, std::vector<double>(4, 0.0));
            std::vector<double> alone(4, 0.0);
            q.for_blocks([&](size_t r0, size_t len, const double* inter) {
                const double* first[3] = {x1.data() + r0, x1.data() + r0, x1.data() + r0};
                double* acc[3] = {passes[0].data(), passes[1].data(), passes[2].data()};
                add_cross_moments_quads(first, inter, hs.data() + r0, len, 3, acc);
            });
            for (size_t j = 0; j < 4; ++j) {
                const double* a[1] = {x1.data()};
                const double* b[1] = {q.column(j)};
                add_cross_moments(hs.data(), q.n, a, b, 1, &alone[j]);
            }
            return py::make_tuple(passes, alone);
        },
        py::arg("x1"), py::arg("X2"), py::arg("hs"), py::arg("block") = kBlockRows);

    // Pair search over the columns of `columns` (node rows x screened
    // features). `features` names the columns (default 0, 1, ...);
    // `has_missing` is indexed by feature (default: whether the column holds
    // a NaN). Returns the split members of the result as a dict. The search
    // runs `repeats` times on the same columns and workspaces, as a fit's
    // nodes reuse them; with more than one, "seconds" lists each search's
    // wall time, the set-up (the columns' copy and run bounds, the
    // missing-value scan, the derivatives' sums) left out.
    m.def(
        "eval_2d",
        [](const DArray& columns, const DArray& gs, const DArray& hs, py::object features_in, py::object has_missing_in,
           py::object G_in, py::object H_in, double reg_lambda, int32_t fast_dir, std::vector<int32_t> monotone,
           int32_t hist_bins, int32_t repeats) {
            if (columns.ndim() != 2) value_error("columns: expected a two-dimensional array (rows x features)");
            if (repeats < 1) value_error("repeats: expected at least 1");
            const size_t n = static_cast<size_t>(columns.shape(0));
            const size_t o = static_cast<size_t>(columns.shape(1));
            if (static_cast<size_t>(gs.size()) != n || static_cast<size_t>(hs.size()) != n)
                value_error("gs, hs: expected one entry per row of columns");
            std::vector<int32_t> features(o);
            for (size_t i = 0; i < o; ++i) features[i] = static_cast<int32_t>(i);
            if (!features_in.is_none()) features = features_in.cast<std::vector<int32_t>>();
            if (features.size() != o) value_error("features: expected one per column");
            int32_t p = 0;
            for (int32_t f : features) {
                if (f < 0) value_error("features: expected non-negative indices");
                p = std::max(p, f + 1);
            }
            std::vector<uint8_t> has_missing(static_cast<size_t>(p), 0);
            if (!has_missing_in.is_none()) {
                const std::vector<bool> given = has_missing_in.cast<std::vector<bool>>();
                if (given.size() < static_cast<size_t>(p)) value_error("has_missing: expected one per feature");
                has_missing.assign(given.begin(), given.end());
            } else {
                for (size_t k = 0; k < n * o; ++k)
                    if (std::isnan(columns.data()[k])) has_missing[features[k % o]] = 1;
            }
            if (!monotone.empty() && monotone.size() < static_cast<size_t>(p))
                value_error("monotone: expected one entry per feature");
            // The columns as the histogram builder caches them: with their
            // run bounds when some pair may take the exact path.
            const CachedColumns cached(columns.data(), n, o);
            const bool exact =
                std::any_of(features.begin(), features.end(), [&](int32_t f) { return has_missing[f] != 0; });
            std::vector<FCache> fcache(o);
            for (size_t i = 0; i < o; ++i) {
                fcache[i].feature = features[i];
                fcache[i].x = cached.column(i);
                if (exact) {
                    fcache[i].lo = cached.lo(i);
                    fcache[i].hi = cached.hi(i);
                }
            }
            const std::vector<double> g = to_vector(gs), h = to_vector(hs);
            double G = 0.0, H = 0.0;
            for (size_t k = 0; k < n; ++k) {
                G += g[k];
                H += h[k];
            }
            if (!G_in.is_none()) G = G_in.cast<double>();
            if (!H_in.is_none()) H = H_in.cast<double>();
            Params prm;
            prm.reg_lambda = reg_lambda;
            prm.fast_dir = fast_dir;
            prm.monotone = std::move(monotone);
            check_hist_bins(hist_bins);
            std::vector<Workspace> workspaces;
            const RowDerivatives d{g.data(), h.data(), nullptr, n};
            SplitCandidate r;
            py::list seconds;
            for (int32_t i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
                r = eval_2d(fcache, has_missing, d, G, H, prm, hist_bins, workspaces);
                seconds.append(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            py::dict out;
            if (repeats > 1) out["seconds"] = seconds;
            out["gain"] = r.gain;
            out["kind"] = r.kind;
            out["feature"] = r.feature;
            out["feature2"] = r.feature2;
            out["threshold"] = r.threshold;
            out["weight"] = r.weight;
            out["weight2"] = r.weight2;
            out["bias"] = r.bias;
            out["nan_right"] = r.kind == 2 ? 1 : 0;  // a pair split sends missing values right
            return out;
        },
        py::arg("columns"), py::arg("gs"), py::arg("hs"), py::arg("features") = py::none(),
        py::arg("has_missing") = py::none(), py::arg("G") = py::none(), py::arg("H") = py::none(),
        py::arg("reg_lambda") = 1.0, py::arg("fast_dir") = 1, py::arg("monotone") = std::vector<int32_t>(),
        py::arg("hist_bins") = 64, py::arg("repeats") = 1);
}

}  // namespace nimbrel::internals
