/*
 * Checks a presented token against the one held in memory and clears it; once cleared, or if none
 * was given at construction, verify refuses every input.
 */
#include "panel/bootstrap.hpp"

#include <system_error>

#include "core/crypto.hpp"

namespace quillbeck::panel {

bool BootstrapToken::verify(std::optional<std::string_view> provided) const {
  std::lock_guard lock(mu_);
  if (!value_ || !provided) return false;
  if (value_->size() != provided->size()) return false;
  return core::constant_time_equal(*value_, *provided);
}

void BootstrapToken::consume() {
  {
    std::lock_guard lock(mu_);
    value_.reset();
  }
  if (path_) {
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
  }
}

}  // namespace quillbeck::panel
