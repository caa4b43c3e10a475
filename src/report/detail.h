// The per-step table and the failure causes, printed after the console report on request.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "results/summary.h"

namespace kestrun::report {

// Laid out for a terminal of 100 columns; long paths are shortened in the middle.
void printDetail(std::FILE* out, const results::Summary& summary);
std::string detailText(const results::Summary& summary);

// The URL without its scheme and host, control bytes escaped, at most `width` bytes: the
// middle gives way to "...".
std::string shortPath(std::string_view url, std::size_t width);

}  // namespace kestrun::report
