/*
 * Finds the caps that apply to a request and remembers their indices under a byte string built
 * from its axes and team. A miss scans caps in order and stores the result. The key leaves caps
 * out, so a hit is right only for the list that was scanned.
 */
#include "policy/match_cache.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <string_view>
#include <utility>

#include "policy/evaluate.hpp"

namespace quillbeck::policy {
namespace {

// Every field is written with its length first, so no two requests share a key.
void put_size(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint64_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put(std::string& out, std::string_view s) {
  // Without the length, "ab" then "c" and "a" then "bc" would both append abc.
  put_size(out, s.size());
  out.append(s);
}
void put_optional(std::string& out, const std::optional<std::string>& s) {
  // The flag keeps an absent value apart from an empty one, which adds a zero length.
  out += s ? '\1' : '\0';
  if (s) put(out, *s);
}

}  // namespace

const std::vector<std::size_t>& MatchCache::matched(const core::ScopeAxes& axes,
                                                    std::optional<std::int64_t> team,
                                                    const std::vector<Cap>& caps) {
  key_.clear();
  put(key_, axes.agent_id.as_str());
  put(key_, axes.provider);
  put(key_, axes.model);
  put_optional(key_, axes.app);
  put_optional(key_, axes.key_id);
  key_ += team ? '\1' : '\0';
  if (team) key_.append(reinterpret_cast<const char*>(&*team), sizeof *team);
  // Tags in name order: the map's own order depends on its history.
  boost::container::small_vector<const std::pair<const std::string, std::string>*, 8> tags;
  for (const auto& kv : axes.tags) tags.push_back(&kv);
  std::sort(tags.begin(), tags.end(), [](auto* a, auto* b) { return a->first < b->first; });
  put_size(key_, tags.size());
  for (const auto* kv : tags) {
    put(key_, kv->first);
    put(key_, kv->second);
  }
  if (auto it = map_.find(std::string_view(key_)); it != map_.end()) return it->second;

  scratch_.clear();
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (cap_matches_team(caps[i], team) && caps[i].scope.matches(axes)) scratch_.push_back(i);
  }
  // With caching off the next call overwrites this result.
  if (max_entries_ == 0) return scratch_;
  // At the limit every entry goes, ending references returned earlier.
  if (map_.size() >= max_entries_) map_.clear();
  return map_.emplace(key_, scratch_).first->second;
}

}  // namespace quillbeck::policy
