#pragma once
// The [alerts] section in the JSON form the panel's alert-settings edit receives: the same keys
// and record rules as the TOML form; JSON null means the same as an absent optional key (null for
// a required key is a type error); smtp_port must be an integer from 0 to 65535.
#include <nlohmann/json.hpp>

#include "config/schema.hpp"
#include "core/json_strict.hpp"
#include "core/result.hpp"

namespace quillbeck::config {

// Reads the whole section; a value that does not read is refused with the reader's message,
// which names a missing key. Pure function, safe from any thread.
[[nodiscard]] core::Result<AlertsConfig, core::JsonReadError> alerts_from_json(
    const nlohmann::json& value);

}  // namespace quillbeck::config
