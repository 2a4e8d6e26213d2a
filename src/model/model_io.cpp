// The model bytes of a Booster.
#include <utility>

#include "model/booster.h"
#include "persist/model_format.h"

namespace nimbrel {

// The ModelView is filled by position, so the order of these arguments has to follow the order of
// its members.
std::string Booster::serialize() const {
    return write_model(ModelView{base_score, params.learning_rate, params.objective, params.clip, y_min, y_max,
                                 n_classes, gain_importance, n_features, coef_importance, pair_importance, trees,
                                 directions, class_init});
}

void Booster::deserialize(const char* data, size_t len) {
    // Parsed and checked in full before any member changes.
    ModelRecord m = read_model(data, len);
    // Of params, just learning_rate, objective and clip come from the record; other settings, such
    // as loss and alpha, keep the values this Booster already had.
    base_score = m.base_score;
    params.learning_rate = m.learning_rate;
    params.objective = m.objective;
    params.clip = m.clip;
    y_min = m.y_min;
    y_max = m.y_max;
    n_classes = m.n_classes;
    gain_importance = std::move(m.gain_importance);
    n_features = m.n_features;
    coef_importance = std::move(m.coef_importance);
    pair_importance = std::move(m.pair_importance);
    trees = std::move(m.trees);
    directions = std::move(m.directions);
    class_init = std::move(m.class_init);
    // Rebuilt last because it is derived from the trees and directions moved in just above;
    // serialize() does not write it.
    routes = Routes(trees, directions);
}

}  // namespace nimbrel
