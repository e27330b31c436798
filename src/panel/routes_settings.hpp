#pragma once
// Alert settings of config.toml, the test alert, and labels.toml.
#include "http/router.hpp"
#include "panel/state.hpp"

namespace quillbeck::panel::routes {

void mount_settings(http::Router& router, const AppState& state);

}  // namespace quillbeck::panel::routes
