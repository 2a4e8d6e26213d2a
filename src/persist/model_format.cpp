/*
 * Turns a model into a packed byte string and back. Writing checks the counts first, then appends
 * the fields in a fixed order; reading takes them in that same order through a ByteReader that
 * throws when the data runs out. No tags or offsets mark the fields, so write_model and read_model
 * must change together. Each list is preceded by its count, which the reader compares with the
 * bytes left before allocating. Once all trees and directions are loaded, the reader checks that
 * the trees can be walked.
 */
#include "persist/model_format.h"

#include <vector>

#include "params/params.h"
#include "persist/byte_io.h"

namespace nimbrel {

namespace {

// Bytes of a node without its leaf values: a 1-byte flag, six doubles and eight 32-bit integers,
// the leaf value count included, so 1 + 48 + 32 = 81. It must follow any change to the node
// fields, since read_model uses it to bound the node count of a tree.
constexpr size_t kNodeFixedBytes = 81;

// The order and width of these reads mirror the node loop of write_model; swapping two fields of
// equal size would go unnoticed here and load wrong values.
void read_node(ByteReader& r, Node& nd) {
    nd.is_leaf = r.get<uint8_t>("node") != 0;
    nd.value = r.get<double>("node");
    nd.kind = r.get<int32_t>("node");
    nd.feature = r.get<int32_t>("node");
    nd.feature2 = r.get<int32_t>("node");
    nd.threshold = r.get<double>("node");
    nd.weight = r.get<double>("node");
    nd.weight2 = r.get<double>("node");
    nd.bias = r.get<double>("node");
    nd.left = r.get<int32_t>("node");
    nd.right = r.get<int32_t>("node");
    nd.nan_right = r.get<int32_t>("node");
    nd.gain = r.get<double>("node");
    nd.dir_index = r.get<int32_t>("node");
    // count has already made sure that L doubles remain, so a damaged count throws before the
    // resize can ask for a huge allocation.
    const int32_t L = r.count(sizeof(double), "leaf values");
    nd.leaf_values.resize(static_cast<size_t>(L));
    r.get_doubles(nd.leaf_values.data(), static_cast<size_t>(L), "leaf values");
}

// Every internal node must be routable: children inside the tree and after
// their parent (so a walk always ends), features and directions in range.
void check_routable(const ModelRecord& m) {
    const int32_t nf = m.n_features;
    for (size_t t = 0; t < m.trees.size(); ++t) {
        const Tree& tree = m.trees[t];
        const int64_t N = static_cast<int64_t>(tree.size());
        // A walk looks at node 0 before anything else, so even a tree that does nothing needs one
        // leaf.
        if (N == 0) ByteReader::fail("tree " + std::to_string(t) + " has no nodes");
        for (int64_t i = 0; i < N; ++i) {
            const Node& nd = tree[i];
            if (nd.is_leaf) continue;
            const std::string where = "tree " + std::to_string(t) + " node " + std::to_string(i);
            // Since i is at least 0, the test against i also rejects negative children. In a tree
            // of 3 nodes, node 0 may point to 1 and 2, while node 1 may only point to 2.
            if (nd.left <= i || nd.left >= N || nd.right <= i || nd.right >= N)
                ByteReader::fail(where + " has a child index outside the tree or not after its parent");
            // A direction takes precedence over kind, so the feature fields of such a node are not
            // checked. A direction may be shorter than n_features but not longer.
            if (nd.dir_index >= 0) {
                if (static_cast<size_t>(nd.dir_index) >= m.directions.size())
                    ByteReader::fail(where + " refers to a missing direction");
                if (m.directions[nd.dir_index].size() > static_cast<size_t>(nf))
                    ByteReader::fail(where + " uses a direction longer than n_features");
            } else if (nd.kind == 1) {
                // Kind 1 splits on a single feature, so feature2 is left unchecked; the branch
                // below covers the remaining kinds, which need both features in range.
                if (nd.feature < 0 || nd.feature >= nf)
                    ByteReader::fail(where + " splits on a feature outside n_features");
            } else if (nd.feature < 0 || nd.feature >= nf || nd.feature2 < 0 || nd.feature2 >= nf) {
                ByteReader::fail(where + " splits on a feature outside n_features");
            }
        }
    }
}

// Every count of the model, checked against the 32-bit fields before any
// byte is written.
void check_counts(const ModelView& b) {
    // Only the throw matters here, and the returned values are dropped. The plain casts to int32_t
    // in write_model rely on these checks, so a new list in the format needs a line here as well.
    format_count(b.gain_importance.size(), "gain_importance");
    format_count(b.pair_importance.size(), "pair_importance");
    format_count(b.trees.size(), "the tree list");
    for (const Tree& tree : b.trees) {
        format_count(tree.size(), "a tree");
        for (const Node& nd : tree) format_count(nd.leaf_values.size(), "a leaf's class values");
    }
    format_count(b.directions.size(), "the direction list");
    for (const auto& d : b.directions) format_count(d.size(), "a direction");
    format_count(b.class_init.size(), "class_init");
}

}  // namespace

std::string write_model(const ModelView& m) {
    check_counts(m);
    ByteWriter w;
    w.put<double>(m.base_score);
    w.put<double>(m.learning_rate);
    w.put<int32_t>(m.objective);
    w.put<int32_t>(m.clip);
    w.put<double>(m.y_min);
    w.put<double>(m.y_max);
    w.put<int32_t>(m.n_classes);
    // One count serves both importance arrays, with n_features between them.
    const size_t P = m.gain_importance.size();
    w.put<int32_t>(static_cast<int32_t>(P));
    w.put_doubles(m.gain_importance.data(), P);
    // read_model refuses the data unless this equals P.
    w.put<int32_t>(m.n_features);
    // Exactly P entries go out whatever the size of coef_importance, because the reader expects P
    // of them: missing ones become 0.0 and extra ones are left out.
    for (size_t j = 0; j < P; ++j) w.put<double>(j < m.coef_importance.size() ? m.coef_importance[j] : 0.0);
    w.put<int32_t>(static_cast<int32_t>(m.pair_importance.size()));
    w.put_doubles(m.pair_importance.data(), m.pair_importance.size());
    w.put<int32_t>(static_cast<int32_t>(m.trees.size()));
    for (const Tree& tree : m.trees) {
        w.put<int32_t>(static_cast<int32_t>(tree.size()));
        for (const Node& nd : tree) {
            w.put<uint8_t>(nd.is_leaf ? 1 : 0);
            w.put<double>(nd.value);
            w.put<int32_t>(nd.kind);
            w.put<int32_t>(nd.feature);
            w.put<int32_t>(nd.feature2);
            w.put<double>(nd.threshold);
            w.put<double>(nd.weight);
            w.put<double>(nd.weight2);
            w.put<double>(nd.bias);
            w.put<int32_t>(nd.left);
            w.put<int32_t>(nd.right);
            w.put<int32_t>(nd.nan_right);
            w.put<double>(nd.gain);
            w.put<int32_t>(nd.dir_index);
            w.put<int32_t>(static_cast<int32_t>(nd.leaf_values.size()));
            w.put_doubles(nd.leaf_values.data(), nd.leaf_values.size());
        }
    }
    w.put<int32_t>(static_cast<int32_t>(m.directions.size()));
    for (const auto& d : m.directions) {
        w.put<int32_t>(static_cast<int32_t>(d.size()));
        w.put_doubles(d.data(), d.size());
    }
    w.put<int32_t>(static_cast<int32_t>(m.class_init.size()));
    w.put_doubles(m.class_init.data(), m.class_init.size());
    // str() returns a reference to the writer's buffer, so without the move the whole string would
    // be copied.
    return std::move(w.str());
}

ModelRecord read_model(const char* data, size_t len) {
    ByteReader r(data, len);
    ModelRecord m;
    m.base_score = r.get<double>("the header");
    m.learning_rate = r.get<double>("the header");
    m.objective = r.get<int32_t>("the header");
    m.clip = r.get<int32_t>("the header");
    m.y_min = r.get<double>("the header");
    m.y_max = r.get<double>("the header");
    m.n_classes = r.get<int32_t>("the header");
    // The upper bound also limits the allocation of class_init below when the data holds no
    // initial scores.
    if (m.n_classes < 0 || m.n_classes > kMaxClasses)
        ByteReader::fail("n_classes " + std::to_string(m.n_classes) + " is outside 0.." +
                         std::to_string(kMaxClasses));
    // P counts both importance arrays, which follow with n_features between them.
    const int32_t P = r.count(2 * sizeof(double), "gain importances");
    // The count was checked at 16 bytes per feature, one double for each importance array, so P =
    // 3 needs 48 bytes left. That covers this resize and the one for coef_importance.
    m.gain_importance.resize(static_cast<size_t>(P));
    r.get_doubles(m.gain_importance.data(), m.gain_importance.size(), "gain importances");
    m.n_features = r.get<int32_t>("n_features");
    if (m.n_features < 0) ByteReader::fail("negative n_features");
    // The importances are indexed by feature: their sizes must agree with
    // n_features, so that n_features never claims more than the data holds.
    if (m.n_features != P)
        ByteReader::fail("n_features " + std::to_string(m.n_features) + " does not match the " + std::to_string(P) +
                         " gain importances");
    m.coef_importance.resize(static_cast<size_t>(P));
    r.get_doubles(m.coef_importance.data(), m.coef_importance.size(), "coefficient importances");
    const int32_t Q = r.count(sizeof(double), "pair importances");
    // The product is taken in 64 bits, as P = 50000 would give 2500000000 and overflow 32 bits.
    if (static_cast<int64_t>(Q) != static_cast<int64_t>(P) * P)
        ByteReader::fail(std::to_string(Q) + " pair importances for n_features " + std::to_string(P) +
                         " (expected n_features squared)");
    m.pair_importance.resize(static_cast<size_t>(Q));
    r.get_doubles(m.pair_importance.data(), m.pair_importance.size(), "pair importances");
    // Even an empty tree takes 4 bytes for its node count, which bounds T by the data left.
    const int32_t T = r.count(sizeof(int32_t), "trees");
    m.trees.resize(static_cast<size_t>(T));
    for (Tree& tree : m.trees) {
        // Each node needs at least its fixed bytes, so 810 bytes left allow no more than 10 nodes.
        const int32_t N = r.count(kNodeFixedBytes, "a tree");
        tree.resize(static_cast<size_t>(N));
        for (Node& nd : tree) read_node(r, nd);
    }
    const int32_t D = r.count(sizeof(int32_t), "directions");
    m.directions.resize(static_cast<size_t>(D));
    for (auto& d : m.directions) {
        const int32_t M = r.count(sizeof(double), "a direction");
        d.resize(static_cast<size_t>(M));
        r.get_doubles(d.data(), d.size(), "a direction");
    }
    // Data may end right after the directions; the initial class scores are then zeros, one per
    // class.
    if (r.at_end()) {
        m.class_init.assign(static_cast<size_t>(m.n_classes), 0.0);
    } else {
        // C is not compared with n_classes. Booster::init_raw uses class_init only when its size
        // equals the class count and starts from zeros otherwise.
        const int32_t C = r.count(sizeof(double), "class_init");
        m.class_init.resize(static_cast<size_t>(C));
        r.get_doubles(m.class_init.data(), m.class_init.size(), "class_init");
    }
    // This has to come after the directions are read, since nodes refer to them by index and the
    // trees are stored first.
    check_routable(m);
    return m;
}

}  // namespace nimbrel
