// Training parameters of a Booster, in declared order.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel {

// Largest class count a model may carry; beyond it the multiclass score
// buffers of even a single row would be unreasonably large.
constexpr int32_t kMaxClasses = 1 << 20;

struct Params {
    int32_t n_estimators = 60;
    int32_t max_depth = 4;
    int32_t max_bins = 64;
    int32_t min_samples = 10;
    double learning_rate = 0.12;
    double reg_lambda = 1.0;
    int32_t n_screen = -1;
    double subsample = 1.0;
    double colsample = 1.0;
    uint32_t seed = 42;
    int32_t objective = 0;   // 0 binary logistic, 2 multiclass softmax, anything else regression
    int32_t fast_dir = 1;
    int32_t loss = 0;        // regression: 0 squared, 1 Huber, 2 quantile
    double alpha = 0.9;
    int32_t clip = 0;
    std::vector<int32_t> monotone;
    std::vector<int32_t> categorical;
    int32_t max_lineage = 0;
};

}  // namespace nimbrel
