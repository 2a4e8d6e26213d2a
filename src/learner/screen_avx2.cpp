#include "learner/screen_avx2.h"

#include <type_traits>

#include "base/avx2_target.h"
#include "learner/row_prefetch.h"

namespace nimbrel::avx2 {

#if defined(NIMBREL_HAS_AVX2_FORMS)

namespace {

// The chunk's values of one row as V vectors: loaded from the row when the
// candidates are consecutive (the last vector masked to the chunk), otherwise
// gathered into `buffer` first. load() takes the start of the row.
template <int V>
class ChunkRow {
public:
    NIMBREL_AVX2 ChunkRow(const int32_t* cand, bool consecutive, size_t m)
        : cand_(cand), consecutive_(consecutive), m_(m) {
        for (size_t j = 0; j < 4 * V; ++j) buffer_[j] = 0.0;
        alignas(32) int64_t mask[4];
        for (size_t i = 0; i < 4; ++i) mask[i] = 4 * (V - 1) + i < m ? -1 : 0;
        tail_ = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
    }
    NIMBREL_AVX2 void load(const double* x, __m256d* v) {
        if (consecutive_) {
            const double* c = x + cand_[0];
            for (int i = 0; i + 1 < V; ++i) v[i] = _mm256_loadu_pd(c + 4 * i);
            v[V - 1] = _mm256_maskload_pd(c + 4 * (V - 1), tail_);  // never reads past the chunk
            return;
        }
        for (size_t j = 0; j < m_; ++j) buffer_[j] = x[cand_[j]];
        for (int i = 0; i < V; ++i) v[i] = _mm256_load_pd(buffer_ + 4 * i);
    }
private:
    const int32_t* cand_;
    bool consecutive_;
    size_t m_;
    __m256i tail_;
    alignas(32) double buffer_[4 * V];
};

// The first m lanes of two sets of V vectors of running sums, into a[j] and
// b[j].
template <int V>
NIMBREL_AVX2 void store_lanes(const __m256d* va, const __m256d* vb, size_t m, double* a, double* b) {
    alignas(32) double out[2][4 * V];
    for (int i = 0; i < V; ++i) {
        _mm256_store_pd(out[0] + 4 * i, va[i]);
        _mm256_store_pd(out[1] + 4 * i, vb[i]);
    }
    for (size_t j = 0; j < m; ++j) {
        a[j] = out[0][j];
        b[j] = out[1][j];
    }
}

// One row's values v of four candidates into their running count c and sum
// s: a NaN adds exact zeros.
NIMBREL_AVX2 inline void add_count_sum(__m256d v, __m256d& c, __m256d& s) {
    const __m256d valid = _mm256_cmp_pd(v, v, _CMP_EQ_OQ);  // all ones unless NaN
    c = _mm256_add_pd(c, _mm256_and_pd(valid, _mm256_set1_pd(1.0)));
    s = _mm256_add_pd(s, _mm256_and_pd(valid, v));
}

// One row's values v of four candidates with means mu into their running
// sums of (x - mean)^2 (a) and (x - mean) * gd (b): a NaN adds exact zeros.
NIMBREL_AVX2 inline void add_centred(__m256d v, __m256d mu, __m256d gd, __m256d& a, __m256d& b) {
    const __m256d valid = _mm256_cmp_pd(v, v, _CMP_EQ_OQ);
    const __m256d dx = _mm256_sub_pd(v, mu);
    a = _mm256_add_pd(a, _mm256_and_pd(valid, _mm256_mul_pd(dx, dx)));
    b = _mm256_add_pd(b, _mm256_and_pd(valid, _mm256_mul_pd(dx, gd)));
}

// The counts and sums over n rows whose values load(k, v) reads into v.
template <int V, class Load>
NIMBREL_AVX2 inline void count_rows(size_t n, Load&& load, size_t m, double* count, double* sum) {
    __m256d c[V], s[V], v[V];
    for (int i = 0; i < V; ++i) c[i] = s[i] = _mm256_setzero_pd();
    for (size_t k = 0; k < n; ++k) {
        load(k, v);
        for (int i = 0; i < V; ++i) add_count_sum(v[i], c[i], s[i]);
    }
    store_lanes<V>(c, s, m, count, sum);
}

// Loads the chunk's values of the node's row position k from X into v,
// asking for the lines of a row a few rows ahead of its use.
template <int V>
struct NodeRowLoader {
    ChunkRow<V>& row;
    const double* X;
    int32_t p;
    const std::vector<int32_t>& rows;
    NIMBREL_AVX2 void operator()(size_t k, __m256d* v) const {
        prefetch_row(X, p, rows, k);
        row.load(X + static_cast<int64_t>(rows[k]) * p, v);
    }
};

template <int V>
NIMBREL_AVX2 void count_sum_chunk(const double* X, int32_t p, const std::vector<int32_t>& rows, const int32_t* cand,
                                  bool consecutive, size_t m, double* count, double* sum) {
    ChunkRow<V> row(cand, consecutive, m);
    count_rows<V>(rows.size(), NodeRowLoader<V>{row, X, p, rows}, m, count, sum);
}

// The centred sums over n rows whose values load(k, v) reads into v.
template <int V, class Load>
NIMBREL_AVX2 inline void centred_rows(size_t n, Load&& load, const RowDerivatives& deriv, double gbar, size_t m,
                                      const double* mean, double* sxx, double* sxg, double* gss) {
    alignas(32) double mu[4 * V] = {};
    for (size_t j = 0; j < m; ++j) mu[j] = mean[j];
    __m256d a[V], b[V], v[V];
    for (int i = 0; i < V; ++i) a[i] = b[i] = _mm256_setzero_pd();
    double q = 0.0;  // the gradients' own centred sum of squares, on the side
    for (size_t k = 0; k < n; ++k) {
        load(k, v);
        const double d = deriv.g_at(k) - gbar;
        q += d * d;
        const __m256d gd = _mm256_set1_pd(d);
        for (int i = 0; i < V; ++i) add_centred(v[i], _mm256_load_pd(mu + 4 * i), gd, a[i], b[i]);
    }
    store_lanes<V>(a, b, m, sxx, sxg);
    if (gss) *gss = q;
}

template <int V>
NIMBREL_AVX2 void centred_chunk(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                const RowDerivatives& deriv, double gbar, const int32_t* cand, bool consecutive,
                                size_t m, const double* mean, double* sxx, double* sxg, double* gss) {
    ChunkRow<V> row(cand, consecutive, m);
    centred_rows<V>(rows.size(), NodeRowLoader<V>{row, X, p, rows}, deriv, gbar, m, mean, sxx, sxg, gss);
}

// Columns per pass of the column kernels: four vectors of four, whose
// running sums and a row block's transposed values fit the sixteen vector
// registers.
constexpr size_t kColumnsPerPass = 16;

// The columns of a chunk of w candidates (column j from columns + j *
// stride), in vectors of four: lane l of vector i reads column 4 i + l, a
// lane past w the chunk's first column (its sums are dropped).
template <int V>
struct ColumnChunk {
    const double* col[4 * V];

    ColumnChunk(const double* columns, size_t stride, size_t w) {
        for (size_t j = 0; j < 4 * V; ++j) col[j] = columns + (j < w ? j : 0) * stride;
    }
    // Rows k to k + 3 of vector i, transposed: t[r] holds row k + r.
    NIMBREL_AVX2 void rows4(int i, size_t k, __m256d* t) const {
        const double* const* c = col + 4 * i;
        transpose4(_mm256_loadu_pd(c[0] + k), _mm256_loadu_pd(c[1] + k), _mm256_loadu_pd(c[2] + k),
                   _mm256_loadu_pd(c[3] + k), t);
    }
    // Row k of vector i.
    NIMBREL_AVX2 __m256d row(int i, size_t k) const {
        const double* const* c = col + 4 * i;
        return _mm256_set_pd(c[3][k], c[2][k], c[1][k], c[0][k]);
    }
};

// count_rows over the columns of a chunk of w candidates, four rows at a
// time; each lane still takes its rows one after another.
template <int V>
NIMBREL_AVX2 void column_count_sum_chunk(const double* columns, size_t n, size_t stride, size_t w, double* count,
                                         double* sum) {
    const ColumnChunk<V> chunk(columns, stride, w);
    __m256d c[V], s[V];
    for (int i = 0; i < V; ++i) c[i] = s[i] = _mm256_setzero_pd();
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        for (int i = 0; i < V; ++i) {
            __m256d t[4];
            chunk.rows4(i, k, t);
            for (int r = 0; r < 4; ++r) add_count_sum(t[r], c[i], s[i]);
        }
    }
    for (; k < n; ++k)
        for (int i = 0; i < V; ++i) add_count_sum(chunk.row(i, k), c[i], s[i]);
    store_lanes<V>(c, s, w, count, sum);
}

// centred_rows over the columns of a chunk of w candidates, four rows at a
// time.
template <int V>
NIMBREL_AVX2 void column_centred_chunk(const double* columns, size_t n, size_t stride, const RowDerivatives& deriv,
                                       double gbar, size_t w, const double* mean, double* sxx, double* sxg,
                                       double* gss) {
    const ColumnChunk<V> chunk(columns, stride, w);
    alignas(32) double mu[4 * V] = {};
    for (size_t j = 0; j < w; ++j) mu[j] = mean[j];
    __m256d a[V], b[V];
    for (int i = 0; i < V; ++i) a[i] = b[i] = _mm256_setzero_pd();
    auto add = [&](int i, __m256d v, __m256d gd) NIMBREL_AVX2 {
        add_centred(v, _mm256_load_pd(mu + 4 * i), gd, a[i], b[i]);
    };
    double q = 0.0;  // the gradients' own centred sum of squares, on the side
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m256d gd[4];
        for (int r = 0; r < 4; ++r) {
            const double d = deriv.g_at(k + r) - gbar;
            q += d * d;
            gd[r] = _mm256_set1_pd(d);
        }
        for (int i = 0; i < V; ++i) {
            __m256d t[4];
            chunk.rows4(i, k, t);
            for (int r = 0; r < 4; ++r) add(i, t[r], gd[r]);
        }
    }
    for (; k < n; ++k) {
        const double d = deriv.g_at(k) - gbar;
        q += d * d;
        const __m256d gd = _mm256_set1_pd(d);
        for (int i = 0; i < V; ++i) add(i, chunk.row(i, k), gd);
    }
    store_lanes<V>(a, b, w, sxx, sxg);
    if (gss) *gss = q;
}

// Vectors of a chunk of `count` candidates.
inline int vectors_of(size_t count) { return static_cast<int>((count + 3) / 4); }

// Calls fn(std::integral_constant<int, V>{}) for V = vectors, one of V0 to
// kMax: only those widths of a kernel are built.
template <int V0, int kMax, class Fn>
void with_vectors(int vectors, Fn&& fn) {
    if constexpr (V0 == kMax) {
        fn(std::integral_constant<int, V0>{});
    } else {
        if (vectors == V0) return fn(std::integral_constant<int, V0>{});
        with_vectors<V0 + 1, kMax>(vectors, fn);
    }
}

// Runs run(std::integral_constant<int, V>{}, first, w) for the chunks
// [first, first + w) of m candidates, `per_pass` at most each, in order, V
// being the chunk's vectors (at most per_pass / 4).
template <size_t per_pass, class Run>
void for_each_chunk(size_t m, Run&& run) {
    static_assert(per_pass % 4 == 0 && per_pass >= 4);
    for (size_t first = 0; first < m; first += per_pass) {
        const size_t w = m - first < per_pass ? m - first : per_pass;
        with_vectors<1, static_cast<int>(per_pass / 4)>(vectors_of(w), [&](auto vectors) { run(vectors, first, w); });
    }
}

}  // namespace

void screen_count_sum(const double* X, int32_t p, const std::vector<int32_t>& rows, const int32_t* cand,
                      bool consecutive, size_t m, double* count, double* sum) {
    for_each_chunk<kCandidatesPerPass>(m, [&](auto vectors, size_t first, size_t w) {
        count_sum_chunk<decltype(vectors)::value>(X, p, rows, cand + first, consecutive, w, count + first,
                                                  sum + first);
    });
}

void screen_column_count_sum(const double* columns, size_t n, size_t stride, size_t m, double* count, double* sum) {
    for_each_chunk<kColumnsPerPass>(m, [&](auto vectors, size_t first, size_t w) {
        column_count_sum_chunk<decltype(vectors)::value>(columns + first * stride, n, stride, w, count + first,
                                                         sum + first);
    });
}

void screen_centred_sums(const double* X, int32_t p, const std::vector<int32_t>& rows, const RowDerivatives& deriv,
                         double gbar, const int32_t* cand, bool consecutive, size_t m, const double* mean, double* sxx,
                         double* sxg, double* gss) {
    for_each_chunk<kCandidatesPerPass>(m, [&](auto vectors, size_t first, size_t w) {
        centred_chunk<decltype(vectors)::value>(X, p, rows, deriv, gbar, cand + first, consecutive, w, mean + first,
                                                sxx + first, sxg + first, first == 0 ? gss : nullptr);
    });
}

void screen_column_centred_sums(const double* columns, size_t n, size_t stride, const RowDerivatives& deriv,
                                double gbar, size_t m, const double* mean, double* sxx, double* sxg, double* gss) {
    for_each_chunk<kColumnsPerPass>(m, [&](auto vectors, size_t first, size_t w) {
        column_centred_chunk<decltype(vectors)::value>(columns + first * stride, n, stride, deriv, gbar, w,
                                                       mean + first, sxx + first, sxg + first,
                                                       first == 0 ? gss : nullptr);
    });
}

#else

// Never called: avx2_kernels() is false where the AVX2 forms are not built.
void screen_count_sum(const double*, int32_t, const std::vector<int32_t>&, const int32_t*, bool, size_t, double*,
                      double*) {}
void screen_column_count_sum(const double*, size_t, size_t, size_t, double*, double*) {}
void screen_centred_sums(const double*, int32_t, const std::vector<int32_t>&, const RowDerivatives&, double,
                         const int32_t*, bool, size_t, const double*, double*, double*, double*) {}
void screen_column_centred_sums(const double*, size_t, size_t, const RowDerivatives&, double, size_t, const double*,
                                double*, double*, double*) {}

#endif

}  // namespace nimbrel::avx2
