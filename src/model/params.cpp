// Module-wide histogram resolution shared by the split searches.
#include "model/params.h"

namespace nimbrel {

int32_t g_hist_bins = 64;

}  // namespace nimbrel
