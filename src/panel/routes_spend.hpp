#pragma once
// The spend read routes: summaries, hourly series, recent non-allowed decisions, outcome counts,
// latency percentiles, the event list and the CSV export. Every route reads a trailing window of
// `spend_events` narrowed to the caller's teams; none checks a role.
#include <string>
#include <vector>

#include "audit/query.hpp"
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_spend_routes(http::Router& router, const AppState& state);

// The export file: a header line and one line per row, each ending in a line feed.
std::string export_csv_text(const std::vector<audit::query::ExportRow>& rows);

}  // namespace quillbeck::panel::routes
