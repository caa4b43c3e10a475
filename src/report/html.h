// The run's report as one self-contained HTML page.
// It holds the settings and verdicts, the report's figures, the steps (a sortable table) and SVG
// charts over time, drawn here. Nothing in it loads anything: no script, style, font or image comes
// from elsewhere.
#pragma once

#include <string>

#include "results/summary.h"

namespace kestrun::report {

// A function of the summary alone, so the page of a merge is the page of the merged JSON.
std::string htmlReport(const results::Summary& summary);

}  // namespace kestrun::report
