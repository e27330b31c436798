#pragma once
// Writing the gateway records back out: the TOML text of gateway.toml (every field of every
// record, defaults included, absent `model` and `agent` left out) and the panel's JSON form
// (every field, absent `model` and `agent` as null, keys sorted), which reads back through
// GatewayConfig::from_json unchanged. Pure functions except write_gateway_toml.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/atomic_write.hpp"
#include "core/result.hpp"
#include "gateway/config.hpp"

namespace quillbeck::gateway {

// The file's text. Fails (code invalid_argument, with the renderer's text) on a value TOML
// cannot hold: an unsigned number above the largest signed 64-bit integer, or a text that is not
// UTF-8.
[[nodiscard]] core::Result<std::string, core::AtomicWriteError> render_gateway_toml(
    const GatewayConfig& config);

nlohmann::json gateway_to_json(const GatewayConfig& config);

// Renders the configuration and replaces the file with it in one step (owner read and write
// only), holding the file's edit lock. Nothing is written when rendering fails. Blocking.
[[nodiscard]] core::Result<void, core::AtomicWriteError> write_gateway_toml(
    const std::filesystem::path& path, const GatewayConfig& config);

}  // namespace quillbeck::gateway
