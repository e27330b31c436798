#pragma once
// MatchCache: which caps of the current list match a request, remembered by the request's scope
// axes and team, so that the many requests of one agent, model and set of tags skip matching
// every cap again. Matching depends on nothing else, so a remembered list is exact until the caps
// change; the owner clears the cache then. Bounded: once full it starts over.
//
// Owned by the policy actor's task; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scope.hpp"
#include "core/tag_map.hpp"
#include "policy/types.hpp"

namespace quillbeck::policy {

class MatchCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 4096;
  explicit MatchCache(std::size_t max_entries = kDefaultMaxEntries) : max_entries_(max_entries) {}

  // The indices of the caps that match, in list order. `caps` must be the list the cache was
  // filled from since the last clear(). The reference is valid until the next call.
  const std::vector<std::size_t>& matched(const core::ScopeAxes& axes,
                                          std::optional<std::int64_t> team,
                                          const std::vector<Cap>& caps);
  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t max_entries_;
  std::string key_;  // scratch for the key of one request
  std::vector<std::size_t> scratch_;
  std::unordered_map<std::string, std::vector<std::size_t>, core::TransparentStringHash,
                     std::equal_to<>>
      map_;
};

}  // namespace quillbeck::policy
