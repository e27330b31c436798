// The format-keeping TOML editor. The input is a document, then (after a NUL byte) the bytes that
// choose one edit: a set, a removal or an entry operation, at a path found in the document or a
// new one, with a value built from those bytes. The edit runs against a model of the document's
// values (what toml++ reads), and:
// - an edit that fails leaves the text as it was, and fails only where the model says the edit
//   cannot be made (a path through a plain value or an array, a value that cannot be written);
// - an edit that succeeds gives text that toml++ reads as exactly the model after the edit (the
//   edited value reads back, every other key is unchanged), that the editor itself can index
//   again, and whose edited value the editor reads back.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/toml_record.hpp"
#include "fuzz_input.hpp"
#include "toml_edit/document.hpp"

using namespace quillbeck;
using toml_edit::TomlArray;
using toml_edit::TomlItem;
using toml_edit::TomlPath;
using toml_edit::TomlScope;
using toml_edit::TomlTable;
using nlohmann::json;

namespace {

// ---- the model: tables are JSON objects, arrays JSON arrays, scalars tagged texts ------------

json float_model(double d) {
  if (std::isnan(d)) return "f:nan";
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return "f:" + std::to_string(bits);
}

json model(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json o = json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = model(v);
    return o;
  }
  if (const auto* a = n.as_array()) {
    json arr = json::array();
    for (const auto& v : *a) arr.push_back(model(v));
    return arr;
  }
  if (const auto* s = n.as_string()) return "s:" + s->get();
  if (const auto* i = n.as_integer()) return "i:" + std::to_string(i->get());
  if (const auto* f = n.as_floating_point()) return float_model(f->get());
  if (const auto* b = n.as_boolean()) return b->get() ? "b:1" : "b:0";
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << *d;
  if (const auto* t = n.as_time()) os << *t;
  if (const auto* dt = n.as_date_time()) os << *dt;
  return "d:" + os.str();
}

// The model of a value to write; none when it cannot be written (text that is not UTF-8, a
// date-time that is not one).
std::optional<json> item_model(const TomlItem& item) {
  if (const auto* s = item.as_string()) {
    if (!core::is_valid_utf8(*s)) return std::nullopt;
    return "s:" + *s;
  }
  if (const auto* i = item.as_integer()) return "i:" + std::to_string(*i);
  if (const auto* f = item.as_float()) return float_model(*f);
  if (const auto* b = item.as_bool()) return *b ? "b:1" : "b:0";
  if (const auto* d = item.as_datetime()) {
    auto doc = core::parse_toml("x = " + d->text);
    if (!doc) return std::nullopt;
    const toml::node* x = doc->get("x");
    if (x == nullptr || !(x->is_date() || x->is_time() || x->is_date_time())) return std::nullopt;
    return model(*x);
  }
  if (const auto* a = item.as_array()) {
    json arr = json::array();
    for (const auto& e : *a) {
      auto m = item_model(e);
      if (!m) return std::nullopt;
      arr.push_back(std::move(*m));
    }
    return arr;
  }
  json o = json::object();
  for (const auto& e : item.as_table()->entries) {
    if (!core::is_valid_utf8(e.key)) return std::nullopt;
    auto m = item_model(e.value);
    if (!m) return std::nullopt;
    o[e.key] = std::move(*m);
  }
  return o;
}

// Whether every key of the path can be written (text that is not UTF-8 cannot).
bool writable(const TomlPath& path) {
  for (const auto& k : path) {
    if (!core::is_valid_utf8(k)) return false;
  }
  return true;
}

bool is_table_array(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
  }
  return true;
}

// ---- the edit's bytes ----------------------------------------------------------------------

class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t next() { return pos_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[pos_++]) : 0; }
  std::string text(std::size_t n) {
    n = std::min(n, bytes_.size() - pos_);
    std::string out(bytes_.substr(pos_, n));
    pos_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::string new_key(Choices& in) {
  static const char* const kKeys[] = {"new", "a", "b", "dot.ted", "", "ü", "q\"t", "has space",
                                      "x-1", "[t]", "#c", "k=v", "7", "\\", "tab\tkey", "\n"};
  const std::uint8_t c = in.next();
  if (c >= 240) return in.text(c % 8);  // any bytes, UTF-8 or not
  return kKeys[c % (sizeof kKeys / sizeof kKeys[0])];
}

TomlItem value(Choices& in, int depth);

TomlTable table(Choices& in, int depth, bool is_inline) {
  TomlTable t;
  t.is_inline = is_inline;
  const int n = in.next() % 4;
  for (int i = 0; i < n; ++i) t.set(new_key(in), value(in, depth - 1));
  return t;
}

TomlItem value(Choices& in, int depth) {
  static const char* const kStrings[] = {"", "plain", "with \"quotes\"", "back\\slash",
                                         "line\nbreak", "#not a comment", "[not.a.table]",
                                         "a = 1", "'''", "\"\"\"", "\x7f", "ünï ✓"};
  static const double kFloats[] = {0.5, -0.0, 1e300, -1e-320, 3.0, 0.1, HUGE_VAL, -HUGE_VAL, NAN};
  static const char* const kDates[] = {"1979-05-27T07:32:00Z", "1979-05-27", "07:32:00.5",
                                       "1979-05-27T00:32:00.999999-07:00", "1979-05-27 07:32:00",
                                       "not a date", "1979-05-27T07:32:00Z\nx = 1"};
  const std::uint8_t kind = depth <= 0 ? in.next() % 5 : in.next() % 9;
  switch (kind) {
    case 0: {
      const std::uint8_t c = in.next();
      if (c >= 200) return TomlItem(in.text(c % 12));
      return TomlItem(kStrings[c % (sizeof kStrings / sizeof kStrings[0])]);
    }
    case 1: {
      std::int64_t v = 0;
      for (int i = 0, n = in.next() % 9; i < n; ++i) v = (v << 8) | in.next();
      return TomlItem(v);
    }
    case 2:
      return TomlItem(kFloats[in.next() % (sizeof kFloats / sizeof kFloats[0])]);
    case 3:
      return TomlItem((in.next() & 1) != 0);
    case 4:
      return TomlItem(toml_edit::TomlDatetime{kDates[in.next() % (sizeof kDates / sizeof kDates[0])]});
    case 5: {
      TomlArray a;
      for (int i = 0, n = in.next() % 4; i < n; ++i) a.push_back(value(in, depth - 1));
      return TomlItem(std::move(a));
    }
    case 6:
      return TomlItem(table(in, depth, true));
    case 7:
      return TomlItem(table(in, depth, false));
    default: {
      TomlArray a;
      for (int i = 0, n = 1 + in.next() % 3; i < n; ++i) a.push_back(TomlItem(table(in, depth, false)));
      return TomlItem(std::move(a));
    }
  }
}

// ---- paths ---------------------------------------------------------------------------------

// Every key path under `m` that does not go through an array.
void collect(const json& m, TomlPath& at, std::vector<TomlPath>& out) {
  for (const auto& [k, v] : m.items()) {
    at.push_back(k);
    out.push_back(at);
    if (v.is_object()) collect(v, at, out);
    at.pop_back();
  }
}

// The object at path (creating missing tables when `create`), or null when a value or an array
// is in the way.
json* walk(json& root, const TomlPath& path, std::size_t len, bool create) {
  json* cur = &root;
  for (std::size_t i = 0; i < len; ++i) {
    auto it = cur->find(path[i]);
    if (it == cur->end()) {
      if (!create) return nullptr;
      cur = &(*cur)[path[i]];
      *cur = json::object();
    } else if (it->is_object()) {
      cur = &*it;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Whether `got` is `expected` with some of the path's ancestors that are left empty gone,
// innermost first: a table that only dotted keys made is gone once the last of them is, while one
// with its own [header] stays.
bool same_but_empty_ancestors(const json& got, json expected, const TomlPath& path) {
  for (std::size_t len = path.size() - 1; len > 0; --len) {
    json* parent = walk(expected, path, len - 1, false);
    if (parent == nullptr) return false;
    auto it = parent->find(path[len - 1]);
    if (it == parent->end() || !it->is_object() || !it->empty()) return false;
    parent->erase(it);
    if (got == expected) return true;
  }
  return false;
}

// ---- checks --------------------------------------------------------------------------------

struct Outcome {
  bool ok = false;
  std::optional<json> expected;  // the model after the edit, when it can be made
};

std::string g_edit;  // the edit being made, for the report of a broken invariant

std::string describe(const char* op, const TomlPath& path, const TomlScope& scope,
                     const std::optional<TomlItem>& value) {
  std::string out = op;
  auto show = [](const TomlPath& p) {
    return json(p).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  out += " path=" + show(path) + " scope=" + show(scope.array) + "#" +
         std::to_string(scope.index);
  if (value) {
    auto w = toml_edit::toml_write_value(*value);
    out += " value=" + (w ? *w : "<unwritable>");
  }
  return out;
}

void report(const std::string& before, const std::string& after, const char* what) {
  std::fprintf(stderr, "toml edit: %s\n%s\n--- before\n%s\n--- after\n%s\n", what,
               g_edit.c_str(), before.c_str(), after.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::Input(data, size).rest();
  const auto nul = input.find('\0');
  const std::string text(input.substr(0, nul));
  Choices in(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  auto parsed = core::parse_toml(text);
  auto doc = toml_edit::TomlDocument::parse(text);
  QB_FUZZ_CHECK(parsed.has_value() == doc.has_value());  // the editor follows every valid file
  if (!parsed) return 0;
  const json before = model(*parsed);

  // The scope: the root, or an entry of an array of tables ([[name]] entries).
  std::vector<std::string> arrays;
  for (const auto& [k, v] : before.items()) {
    const std::size_t n = doc->entry_count({k});
    if (n > 0) {
      QB_FUZZ_CHECK(is_table_array(v) && v.size() == n);
      arrays.push_back(k);
    }
  }
  TomlScope scope;
  json scoped = before;
  if (!arrays.empty() && (in.next() & 1) != 0) {
    const std::string& a = arrays[in.next() % arrays.size()];
    scope = TomlScope::entry({a}, in.next() % before[a].size());
    scoped = before[a][scope.index];
  }

  // The path: one the document has, or a new key below one it has.
  std::vector<TomlPath> paths;
  TomlPath at;
  collect(scoped, at, paths);
  const std::size_t pick = paths.empty() ? 0 : in.next() % (paths.size() + 1);
  TomlPath path = pick < paths.size() ? paths[pick] : TomlPath{};
  if (path.empty() || (in.next() & 1) != 0) path.push_back(new_key(in));

  const std::uint8_t op = in.next() % 8;
  toml_edit::TomlDocument edited = *doc;
  Outcome out;
  bool may_fail = false;
  std::optional<json> value_model;
  if (op < 4) {
    const TomlItem v = value(in, 3);
    value_model = item_model(v);
    json after = scoped;
    json* parent = walk(after, path, path.size() - 1, true);
    may_fail = parent == nullptr || !value_model || !writable(path);
    if (!may_fail) {
      (*parent)[path.back()] = *value_model;
      out.expected = std::move(after);
    }
    g_edit = describe("set", path, scope, v);
    out.ok = edited.set(path, v, scope).has_value();
  } else if (op == 4) {
    // Nothing to remove below a plain value or in an array; the editor may say so as an error.
    json probe = scoped;
    may_fail = walk(probe, path, path.size() - 1, true) == nullptr;
    json after = scoped;
    json* parent = walk(after, path, path.size() - 1, false);
    const bool there = parent != nullptr && parent->contains(path.back());
    if (there) parent->erase(path.back());
    g_edit = describe("remove", path, scope, std::nullopt);
    auto r = edited.remove(path, scope);
    out.ok = r.has_value();
    if (r) QB_FUZZ_CHECK(*r == there);
    out.expected = std::move(after);
  } else {
    // Entry operations work at the root on [[name]] arrays: a known one or a new name.
    scope = TomlScope();
    scoped = before;
    TomlPath array = !arrays.empty() && (in.next() & 1) != 0
                         ? TomlPath{arrays[in.next() % arrays.size()]}
                         : TomlPath{new_key(in)};
    path = array;
    const std::size_t count = edited.entry_count(array);
    json after = before;
    if (op == 5) {
      const TomlTable t = table(in, 2, false);
      value_model = item_model(TomlItem(t));
      json* parent = walk(after, array, array.size() - 1, true);
      const bool absent = parent != nullptr && !parent->contains(array.back());
      may_fail = !value_model || !writable(array) || (!absent && count == 0);
      if (!may_fail) {
        if (absent) (*parent)[array.back()] = json::array();
        (*parent)[array.back()].push_back(*value_model);
        out.expected = std::move(after);
      }
      g_edit = describe("append_entry", array, scope, TomlItem(t));
      out.ok = edited.append_entry(array, t).has_value();
    } else if (op == 6) {
      const std::size_t index = in.next() % (count + 1);
      const TomlTable t = table(in, 2, false);
      value_model = item_model(TomlItem(t));
      may_fail = !value_model || index >= count;
      if (!may_fail) {
        after[array.back()][index] = *value_model;
        out.expected = std::move(after);
      }
      g_edit = describe(("replace_entry " + std::to_string(index)).c_str(), array, scope, TomlItem(t));
      out.ok = edited.replace_entry(array, index, t).has_value();
    } else {
      const std::size_t index = in.next() % (count + 1);
      may_fail = index >= count;
      if (!may_fail) {
        after[array.back()].erase(index);
        if (after[array.back()].empty()) after.erase(array.back());
        out.expected = std::move(after);
      }
      g_edit = describe(("remove_entry " + std::to_string(index)).c_str(), array, scope, std::nullopt);
      out.ok = edited.remove_entry(array, index).has_value();
    }
  }

  if (!out.ok) {
    if (edited.text() != text) report(text, edited.text(), "a failed edit changed the text");
    QB_FUZZ_CHECK(edited.text() == text);
    if (!may_fail) report(text, text, "an edit the model allows failed");
    QB_FUZZ_CHECK(may_fail);
    return 0;
  }
  if (!out.expected) report(text, edited.text(), "an edit the model refuses succeeded");
  QB_FUZZ_CHECK(out.expected.has_value());

  // The result reads as the model says, with toml++ and with the editor's own index.
  auto reread = core::parse_toml(edited.text());
  if (!reread) report(text, edited.text(), reread.error().to_string().c_str());
  QB_FUZZ_CHECK(reread.has_value());
  json now = model(*reread);
  const json& got = scope.is_root() ? now : now[scope.array.front()][scope.index];
  const bool same = got == *out.expected ||
                    (op == 4 && same_but_empty_ancestors(got, *out.expected, path));
  if (!same) report(text, edited.text(), "the edited text reads differently");
  QB_FUZZ_CHECK(same);
  if (!scope.is_root()) {
    // Outside the entry nothing changed.
    json rest_before = before, rest_now = now;
    rest_before[scope.array.front()][scope.index] = nullptr;
    rest_now[scope.array.front()][scope.index] = nullptr;
    QB_FUZZ_CHECK(rest_before == rest_now);
  }
  auto again = toml_edit::TomlDocument::parse(edited.text());
  if (!again) report(text, edited.text(), again.error().message.c_str());
  QB_FUZZ_CHECK(again.has_value());
  if (op < 4) {
    const toml_edit::TomlPathKind kind = again->kind(path, scope);
    if (auto got_value = again->get(path, scope)) {
      QB_FUZZ_CHECK(item_model(*got_value) == value_model);
    } else {
      QB_FUZZ_CHECK(kind == toml_edit::TomlPathKind::kTable ||
                    kind == toml_edit::TomlPathKind::kArrayOfTables);
    }
  }
  return 0;
}
