#include "learner/candidates.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cpu_features.h"
#include "base/numeric.h"
#include "learner/node_columns.h"
#include "learner/row_prefetch.h"
#include "learner/screen_avx2.h"
#include "parallel/parallel.h"

namespace nimbrel {

std::vector<int32_t> get_feature_candidates(int32_t p, double colsample, std::mt19937& rng) {
    std::vector<int32_t> list(static_cast<size_t>(std::max(p, 0)));
    for (int32_t j = 0; j < p; ++j) list[j] = j;
    if (!(colsample < 1.0)) return list;
    const int32_t k = std::max(2, trunc_to_int(std::ceil(colsample * static_cast<double>(p))));
    std::shuffle(list.begin(), list.end(), rng);
    list.resize(static_cast<size_t>(k), 0);
    std::sort(list.begin(), list.end());
    return list;
}

namespace {

// Per-candidate sums of the screening correlation, each over the node's rows
// in row order. Rows are walked once per pass and every candidate of a row is
// read from the same cache lines; the candidates of a row are processed side
// by side (one vector lane per candidate). A NaN contributes exact zeros,
// which leave every sum as it was: the sums start at +0.0 and never become
// -0.0, and adding +0.0 changes no other value.
struct ScreenSums {
    std::vector<double> count;  // non-missing values (exact integers)
    std::vector<double> sum;    // their sum
    std::vector<double> mean;   // sum / count, for candidates with two values or more
    std::vector<double> sxx;    // sum of (x - mean)^2
    std::vector<double> sxg;    // sum of (x - mean) * (g - gbar)
};

// The candidates of one row as a contiguous run: the row itself when the
// candidates are consecutive features, otherwise gathered into `buffer`.
class CandidateRow {
public:
    CandidateRow(const double* X, int32_t p, const std::vector<int32_t>& candidates)
        : X_(X), p_(p), cand_(candidates), buffer_(candidates.size()),
          consecutive_(consecutive_features(candidates)) {}
    const double* operator()(int32_t r, size_t begin, size_t end) {
        const double* x = X_ + static_cast<int64_t>(r) * p_;
        if (consecutive_) return x + cand_[0];
        for (size_t j = begin; j < end; ++j) buffer_[j] = x[cand_[j]];
        return buffer_.data();
    }

private:
    const double* X_;
    int32_t p_;
    const std::vector<int32_t>& cand_;
    std::vector<double> buffer_;
    bool consecutive_;
};

// count[j] += 1 and sum[j] += x[j] for the non-missing x[j], j in [begin, end).
inline void add_counts(const double* __restrict x, size_t begin, size_t end, double* __restrict count,
                       double* __restrict sum) {
    size_t j = begin;
#if defined(__SSE2__)
    const __m128d one = _mm_set1_pd(1.0);
    for (; j + 2 <= end; j += 2) {
        const __m128d v = _mm_loadu_pd(x + j);
        const __m128d valid = _mm_cmpeq_pd(v, v);  // all ones unless NaN
        _mm_storeu_pd(count + j, _mm_add_pd(_mm_loadu_pd(count + j), _mm_and_pd(valid, one)));
        _mm_storeu_pd(sum + j, _mm_add_pd(_mm_loadu_pd(sum + j), _mm_and_pd(valid, v)));
    }
#endif
    for (; j < end; ++j) {
        const double v = x[j];
        const bool valid = v == v;
        count[j] += valid ? 1.0 : 0.0;
        sum[j] += valid ? v : 0.0;
    }
}

// sxx[j] += (x[j] - mean[j])^2 and sxg[j] += (x[j] - mean[j]) * gd for the
// non-missing x[j], j in [begin, end).
inline void add_centred(const double* __restrict x, double gd, size_t begin, size_t end,
                        const double* __restrict mean, double* __restrict sxx, double* __restrict sxg) {
    size_t j = begin;
#if defined(__SSE2__)
    const __m128d g2 = _mm_set1_pd(gd);
    for (; j + 2 <= end; j += 2) {
        const __m128d v = _mm_loadu_pd(x + j);
        const __m128d valid = _mm_cmpeq_pd(v, v);
        const __m128d dx = _mm_sub_pd(v, _mm_loadu_pd(mean + j));
        _mm_storeu_pd(sxx + j, _mm_add_pd(_mm_loadu_pd(sxx + j), _mm_and_pd(valid, _mm_mul_pd(dx, dx))));
        _mm_storeu_pd(sxg + j, _mm_add_pd(_mm_loadu_pd(sxg + j), _mm_and_pd(valid, _mm_mul_pd(dx, g2))));
    }
#endif
    for (; j < end; ++j) {
        const double v = x[j];
        const bool valid = v == v;
        const double dx = v - mean[j];
        sxx[j] += valid ? dx * dx : 0.0;
        sxg[j] += valid ? dx * gd : 0.0;
    }
}

// The first pass: count and sum of candidates [begin, end) over the node's
// rows of X, into sums that start at zero.
void count_and_sum(const double* X, int32_t p, const std::vector<int32_t>& rows,
                   const std::vector<int32_t>& candidates, size_t begin, size_t end, ScreenSums& s) {
    if (avx2_kernels())
        return avx2::screen_count_sum(X, p, rows, candidates.data() + begin, consecutive_features(candidates),
                                      end - begin, s.count.data() + begin, s.sum.data() + begin);
    CandidateRow row(X, p, candidates);
    for (size_t k = 0; k < rows.size(); ++k) {
        prefetch_row(X, p, rows, k);
        add_counts(row(rows[k], begin, end), begin, end, s.count.data(), s.sum.data());
    }
}

// Row position k's values of candidates [begin, end) of a copy (candidate
// j's column from columns + j * stride), into row[begin, end).
inline void copied_row(const double* columns, size_t stride, size_t k, size_t begin, size_t end, double* row) {
    for (size_t j = begin; j < end; ++j) row[j] = columns[j * stride + k];
}

// The first pass over the copy of candidates [begin, end).
void copied_count_and_sum(const double* columns, size_t n, size_t stride, size_t begin, size_t end, ScreenSums& s) {
    if (avx2_kernels())
        return avx2::screen_column_count_sum(columns + begin * stride, n, stride, end - begin, s.count.data() + begin,
                                             s.sum.data() + begin);
    std::vector<double> row(end);
    for (size_t k = 0; k < n; ++k) {
        copied_row(columns, stride, k, begin, end, row.data());
        add_counts(row.data(), begin, end, s.count.data(), s.sum.data());
    }
}

// The second pass: centred sums of candidates [begin, end), into sums that
// start at zero; with gss, also the gradients' centred sum of squares. With
// `columns` (the copy of the candidates), the values are read from it
// instead of X (candidate j's column from columns + j * stride).
void centred_sums(const double* X, int32_t p, const std::vector<int32_t>& rows, const RowDerivatives& deriv,
                  double gbar, const std::vector<int32_t>& candidates, size_t begin, size_t end, ScreenSums& s,
                  double* gss, const double* columns, size_t stride) {
    const size_t w = end - begin, n = rows.size();
    if (avx2_kernels()) {
        if (columns)
            return avx2::screen_column_centred_sums(columns + begin * stride, n, stride, deriv, gbar, w,
                                                    s.mean.data() + begin, s.sxx.data() + begin,
                                                    s.sxg.data() + begin, gss);
        return avx2::screen_centred_sums(X, p, rows, deriv, gbar, candidates.data() + begin,
                                         consecutive_features(candidates), w, s.mean.data() + begin,
                                         s.sxx.data() + begin, s.sxg.data() + begin, gss);
    }
    CandidateRow row(X, p, candidates);
    std::vector<double> copied(columns ? end : 0);
    double q = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double* x;
        if (columns) {
            copied_row(columns, stride, k, begin, end, copied.data());
            x = copied.data();
        } else {
            prefetch_row(X, p, rows, k);
            x = row(rows[k], begin, end);
        }
        const double d = deriv.g_at(k) - gbar;
        q += d * d;
        add_centred(x, d, begin, end, s.mean.data(), s.sxx.data(), s.sxg.data());
    }
    if (gss) *gss = q;
}

}  // namespace

const double* CandidateCopy::column(int32_t feature) const {
    if (!data) return nullptr;
    const auto at = std::lower_bound(features.begin(), features.end(), feature);
    if (at == features.end() || *at != feature) return nullptr;
    return data + static_cast<size_t>(at - features.begin()) * stride;
}

std::vector<int32_t> screen(const double* X, int32_t p, const std::vector<int32_t>& rows,
                            const std::vector<double>& g, int32_t n_screen,
                            const std::vector<int32_t>& candidates) {
    if (screened_count(n_screen, candidates.size()) == candidates.size())
        return screen_node(X, p, rows, {}, 0.0, n_screen, candidates);
    const RowDerivatives deriv{g.data(), nullptr, rows.data(), rows.size()};
    double gsum = 0.0;
    for (size_t k = 0; k < rows.size(); ++k) gsum += deriv.g_at(k);
    return screen_node(X, p, rows, deriv, gsum, n_screen, candidates);
}

FeatureTotals feature_totals(const double* X, int32_t p, const std::vector<int32_t>& rows) {
    const size_t m = static_cast<size_t>(std::max(p, 0));
    std::vector<int32_t> features(m);
    for (size_t j = 0; j < m; ++j) features[j] = static_cast<int32_t>(j);
    FeatureTotals totals{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
    const int threads =
        parallel::team_size(static_cast<int64_t>(rows.size()) * static_cast<int64_t>(m) > parallel::kPairWork);
    parallel::for_blocks(static_cast<int64_t>(m), threads, [&](int64_t begin, int64_t end, int) {
        const size_t b = static_cast<size_t>(begin), e = static_cast<size_t>(end);
        ScreenSums local{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0), {}, {}, {}};
        count_and_sum(X, p, rows, features, b, e, local);
        for (size_t j = b; j < e; ++j) {
            totals.count[j] = local.count[j];
            totals.sum[j] = local.sum[j];
        }
    });
    return totals;
}

std::vector<int32_t> screen_node(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                 const RowDerivatives& deriv, double gsum, int32_t n_screen,
                                 const std::vector<int32_t>& candidates, const FeatureTotals* totals,
                                 CandidateCopy* copy) {
    std::vector<int32_t> out(candidates);
    const size_t k = screened_count(n_screen, candidates.size());
    if (k == candidates.size()) {
        std::sort(out.begin(), out.end());
        return out;
    }
    const double n = static_cast<double>(rows.size());
    const double gbar = gsum / n;

    // Candidates are split across threads; each candidate's sums still run
    // over the rows in order. The second pass of the thread holding the
    // first candidates also sums the gradients' squared deviations, in row
    // order, for their spread sg. Scores need sg above 1e-12; below it the
    // sums go unused.
    const size_t m = candidates.size();
    const size_t rows_n = rows.size();
    const int threads =
        parallel::team_size(static_cast<int64_t>(rows.size()) * static_cast<int64_t>(m) > parallel::kPairWork);
    ScreenSums s{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0), std::vector<double>(m, 0.0),
                 std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
    const double* columns = nullptr;
    size_t stride = 0;
    if (copy && !totals) {
        // The copy first, in chunks of rows across the threads (each line of
        // X read by one thread), unless the caller has it at hand; each
        // thread then sums its own candidates' columns.
        if (!copy->data) {
            copy->stride = rows_n;
            copy->features = candidates;
            gather_node_columns(X, p, rows, candidates, copy->to, rows_n, nullptr, threads);
            copy->data = copy->to;
        }
        columns = copy->data;
        stride = copy->stride;
    }
    double gss = 0.0;
    // Both passes over candidates [b, e).
    auto sum_block = [&](size_t b, size_t e) {
        // Each block sums into arrays of its own (threads writing
        // neighbouring entries of shared ones would fight over their cache
        // lines) and copies its candidates' results at the end.
        ScreenSums local{std::vector<double>(m, 0.0), std::vector<double>(m, 0.0), std::vector<double>(m, 0.0),
                         std::vector<double>(m, 0.0), std::vector<double>(m, 0.0)};
        if (totals) {
            for (size_t j = b; j < e; ++j) {
                local.count[j] = totals->count[static_cast<size_t>(candidates[j])];
                local.sum[j] = totals->sum[static_cast<size_t>(candidates[j])];
            }
        } else if (columns) {
            copied_count_and_sum(columns, rows_n, stride, b, e, local);
        } else {
            count_and_sum(X, p, rows, candidates, b, e, local);
        }
        for (size_t j = b; j < e; ++j)
            if (local.count[j] >= 2) local.mean[j] = local.sum[j] / local.count[j];
        centred_sums(X, p, rows, deriv, gbar, candidates, b, e, local, b == 0 ? &gss : nullptr, columns, stride);
        for (size_t j = b; j < e; ++j) {
            s.count[j] = local.count[j];
            s.sxx[j] = local.sxx[j];
            s.sxg[j] = local.sxg[j];
        }
    };
    // From X, each thread reads the node's whole rows and the threads wait
    // on the same memory, so a second thread pays only when one thread would
    // need more than one pass over the rows for its candidates (the wide
    // kernels' passes hold kCandidatesPerPass candidates each). From the
    // copy, each thread reads its own columns.
    const size_t per_pass = avx2::kCandidatesPerPass;
    const int team = columns ? threads : std::min(threads, static_cast<int>((m + per_pass - 1) / per_pass));
    parallel::for_blocks(static_cast<int64_t>(m), team, [&](int64_t begin, int64_t end, int) {
        sum_block(static_cast<size_t>(begin), static_cast<size_t>(end));
    });
    const double sg = std::sqrt(gss / n);

    std::vector<double> score(static_cast<size_t>(p), 0.0);
    if (sg > 1e-12) {
        for (size_t j = 0; j < m; ++j) {
            const double c = s.count[j];
            if (c < 2) continue;
            const double sf = std::sqrt(s.sxx[j] / c);
            if (sf > 1e-12) score[candidates[j]] = std::fabs((s.sxg[j] / c) / (sf * sg));
        }
    }
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(),
                      [&score](int32_t a, int32_t b) { return score[a] > score[b]; });
    out.resize(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nimbrel
