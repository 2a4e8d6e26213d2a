// The sides of a node's rows under its split, several rows at once: each
// row's side is the routing rule's answer for its values (node.h), which
// prediction applies too, so every row goes where prediction sends it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

// sides[k] = 1 when single_goes_right(x[k], threshold, nan_right), else 0,
// for k < n; returns the number of ones.
size_t single_sides(const double* x, double threshold, int32_t nan_right, size_t n, uint8_t* sides);

// sides[k] = 1 when pair_goes_right(x1[k], x2[k], weight, weight2, bias,
// nan_right), else 0, for k < n; returns the number of ones.
size_t pair_sides(const double* x1, const double* x2, double weight, double weight2, double bias, int32_t nan_right,
                  size_t n, uint8_t* sides);

// sides[k] = 1 when terms_go_right(coef, count, value, bias, nan_right)
// holds for row k, the value of term t being columns[t][k] (a direction's
// terms, node.h), else 0, for k < n; returns the number of ones.
size_t direction_sides(const double* const* columns, const double* coef, size_t count, double bias,
                       int32_t nan_right, size_t n, uint8_t* sides);

}  // namespace nimbrel
