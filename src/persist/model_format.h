// The model format: a packed little-endian string holding the scoring
// constants, the target range, the importances, every tree node, the
// direction list and the initial class scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/node.h"

namespace nimbrel {

// The persisted part of a model, as read back.
struct ModelRecord {
    double base_score = 0.0;
    double learning_rate = 0.0;
    int32_t objective = 0;
    int32_t clip = 0;
    double y_min = 0.0;
    double y_max = 0.0;
    int32_t n_classes = 1;
    std::vector<double> gain_importance;
    int32_t n_features = 0;
    std::vector<double> coef_importance;
    std::vector<double> pair_importance;
    std::vector<Tree> trees;
    Directions directions;
    std::vector<double> class_init;
};

// The persisted part of a model, viewed in place for writing.
struct ModelView {
    double base_score;
    double learning_rate;
    int32_t objective;
    int32_t clip;
    double y_min;
    double y_max;
    int32_t n_classes;
    const std::vector<double>& gain_importance;
    int32_t n_features;
    const std::vector<double>& coef_importance;
    const std::vector<double>& pair_importance;
    const std::vector<Tree>& trees;
    const Directions& directions;
    const std::vector<double>& class_init;
};

// The model's bytes. Throws std::invalid_argument, before writing anything,
// when a count does not fit its 32-bit field.
std::string write_model(const ModelView& model);

// Parses model bytes. Throws std::invalid_argument on truncated, damaged or
// inconsistent data: counts that are negative or exceed the data, sizes that
// disagree with n_features, trees that could not be routed.
ModelRecord read_model(const char* data, size_t len);

}  // namespace nimbrel
