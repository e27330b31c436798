// Random documents, random edits: every edited document must read back, with toml++ and with an
// independent reader (Python's tomllib), as the values the edits meant.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "core/toml_record.hpp"
#include "toml_edit/document.hpp"

namespace quillbeck::toml_edit {

using core::parse_toml;

namespace {

using nlohmann::json;

// Turns the toml++ tree into the JSON shape the model uses, recursing through tables and arrays.
// Objects in nlohmann::json are kept sorted by key and its numbers compare by value, so neither
// key order nor 3 against 3.0 makes a difference. A node of no other kind becomes a fixed marker
// string; the generator below makes no date-times, so a marker in a comparison means a value was
// misread.
json to_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    json o = json::object();
    for (auto& [k, v] : *t) o[std::string(k.str())] = to_json(v);
    return o;
  }
  if (auto a = n.as_array()) {
    json arr = json::array();
    for (auto& v : *a) arr.push_back(to_json(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  return "<date-time>";
}

// True for a non-empty array whose elements are objects throughout. An empty array counts as a
// plain value, because a list of [[name]] headers with no header would leave nothing in the text:
// [] gives false, [{}] gives true.
bool is_aot(const json& v) {
  if (!v.is_array() || v.empty()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
  }
  return true;
}

// Source of all randomness in the test: it makes model values, renders them as TOML in varying
// forms, and converts them to the editor's item types. The draws share one engine, so adding or
// removing a single draw changes everything generated after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Uniform in 0 to n - 1. n must be at least 1, since the distribution needs its lower bound not
  // to exceed its upper one; callers check for empty lists first.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string key() {
    // A short list on purpose of collisions: repeated keys overwrite in the model and give edits
    // something to hit. Several entries need quotes; written bare, dot.ted would become two nested
    // keys.
    static const char* kKeys[] = {"a",       "b",       "c", "key-1", "under_score", "has space",
                                  "dot.ted", "q\"uote", "ü", "7",     "tokens",      "id"};
    return kKeys[pick(sizeof kKeys / sizeof kKeys[0])];
  }

  json scalar() {
    // Strings that would read as a comment, a header, a key or the end of a string if they were
    // written without proper quoting.
    static const char* kStrings[] = {"",
                                     "plain",
                                     "with \"quotes\"",
                                     "back\\slash",
                                     "line\nbreak",
                                     "tab\there",
                                     "#not a comment",
                                     "[not.a.table]",
                                     "ünï ✓",
                                     "a = 1",
                                     "'single'",
                                     "}{]["};
    switch (pick(6)) {
      case 0:
      case 1:
        return kStrings[pick(sizeof kStrings / sizeof kStrings[0])];
      case 2:
        // Gives -1000 to 999, so both signs occur and the hexadecimal form below has to be
        // conditional.
        return static_cast<std::int64_t>(pick(2000)) - 1000;
      case 3:
        return chance(50);
      case 4: {
        static const double kFloats[] = {0.5, -1.25, 1e10, 3.0, 1.0e-7};
        return kFloats[pick(5)];
      }
      // Zero to three elements, either all strings or all integers. No objects are put in, so an
      // array made here is never mistaken for an array of tables.
      default: {
        json a = json::array();
        const int n = pick(4);
        const bool strings = chance(50);
        for (int i = 0; i < n; ++i) {
          if (strings) {
            a.push_back(kStrings[pick(sizeof kStrings / sizeof kStrings[0])]);
          } else {
            a.push_back(pick(100));
          }
        }
        return a;
      }
    }
  }

  // Draws up to six keys at depth 3 and up to three below it; duplicates make the result smaller,
  // and it may be empty. At depth 0 the test short-circuits and only scalars follow, so table(3)
  // nests at most three further levels.
  json table(int depth) {
    json o = json::object();
    const int n = pick(depth > 2 ? 7 : 4);
    for (int i = 0; i < n; ++i) o[key()] = depth > 0 && chance(35) ? table(depth - 1) : scalar();
    return o;
  }

  json document() {
    json o = table(3);
    // The name arr is missing from the key list, so this never overwrites a generated key.
    if (chance(60)) o["arr"] = entries();
    return o;
  }

  json entries() {
    json a = json::array();
    // One to three entries, never zero, so that is_aot holds for the result even when an entry is
    // itself empty.
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) a.push_back(table(2));
    return a;
  }

  // ---- rendering in random forms ----

  std::string k(const std::string& key) { return *toml_write_key(key); }

  std::string value_text(const json& v) {
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      // A literal string has no escapes, so a value with a single quote or a newline cannot take
      // this form. A backslash can: back\slash goes out unchanged between single quotes.
      if (chance(30) && s.find_first_of("'\n\t") == std::string::npos) return "'" + s + "'";
      return *toml_write_string(s);
    }
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      // TOML allows no sign on hexadecimal integers, so negatives stay decimal. For example 31 may
      // be written as 0x1f.
      if (i >= 0 && chance(20)) {
        std::ostringstream os;
        os << "0x" << std::hex << i;
        return os.str();
      }
      return std::to_string(i);
    }
    if (v.is_number_float()) return *toml_write_value(TomlItem(v.get<double>()));
    if (v.is_array()) {
      std::string out = "[";
      bool multiline = chance(30);
      for (std::size_t i = 0; i < v.size(); ++i) {
        out += multiline ? "\n  " : (i ? ", " : "");
        out += value_text(v[i]);
        // The comma must come before the comment, or the comment would swallow it. This leaves a
        // comma after the last element, which TOML permits in arrays, and the line break in the
        // next item or the closing bracket ends the comment.
        if (multiline) out += ",  # item";
      }
      return out + (multiline ? "\n]" : "]");
    }
    // Objects become inline tables on one line, with separators placed before each later member
    // because TOML 1.0 forbids a trailing comma here. An empty object gives {} and one member
    // gives { a = 1 }.
    std::string out = "{";
    bool first = true;
    for (auto& [key, val] : v.items()) {
      out += first ? " " : ", ";
      first = false;
      out += k(key) + " = " + value_text(val);
    }
    return out + (first ? "}" : " }");
  }

  // Noise to put before a line. Each non-empty result is a whole line, so callers must use it only
  // at the start of a line; five draws in eight give nothing.
  std::string deco() {
    switch (pick(8)) {
      case 0:
        return "# a comment\n";
      case 1:
        return "\n";
      case 2:
        return "   \n";
      default:
        return "";
    }
  }

  std::string kv_line(const std::string& key_text, const json& v) {
    static const char* kEq[] = {" = ", "=", "   =  ", "\t= "};
    std::string line = deco() + (chance(15) ? "  " : "") + key_text + kEq[pick(4)] + value_text(v);
    if (chance(20)) line += "  # trailing";
    return line + "\n";
  }

  // The body of a table: its plain keys and inline or dotted sub-tables; the sub-tables given a
  // [section] of their own are returned in `later`.
  std::string body(const std::string& prefix, const json& obj,
                   std::vector<std::pair<std::string, json>>& later, bool allow_sections) {
    std::string out;
    for (auto& [key, v] : obj.items()) {
      if (v.is_object()) {
        // Form 0 is inline, 1 is dotted keys and 2 is a header of its own. Without allow_sections
        // only the first two can be drawn.
        const int form = allow_sections ? pick(3) : pick(2);
        if (form == 0) {
          out += kv_line(prefix + k(key), v);
        } else if (form == 1 && !v.empty()) {
          // The members are written as dotted keys under the longer prefix: a = {x: 1} becomes a.x
          // = 1. Sections are switched off for the whole subtree, so this list stays empty and can
          // be dropped.
          std::vector<std::pair<std::string, json>> none;
          out += body(prefix + k(key) + ".", v, none, false);
        } else if (form == 1) {
          // An empty object has no member to carry a dotted key, so it falls back to the inline
          // form; otherwise it would vanish from the text.
          out += kv_line(prefix + k(key), v);
        } else {
          // Put off until the caller has written the remaining plain keys, since a header here
          // would capture the keys that follow it.
          later.emplace_back(key, v);
        }
      } else {
        out += kv_line(prefix + k(key), v);
      }
    }
    return out;
  }

  std::string section(const std::string& header, const json& obj) {
    std::vector<std::pair<std::string, json>> later;
    std::string head = deco() + "[" + header + "]" + (chance(20) ? "  # header" : "") + "\n";
    // body must run before the loop below, because it is what fills the list of sub-tables. The
    // prefix is empty as keys under a header are relative to it.
    std::string own = head + body("", obj, later, true);
    std::string subs;
    for (auto& [key, v] : later) subs += section(header + "." + k(key), v);
    // A super-table may come after its sub-tables.
    return chance(25) ? subs + own : own + subs;
  }

  // Writes root keys first, then ordinary sections, then arrays of tables. The root has no header
  // that could reopen it, so its plain keys have to precede every section.
  std::string render(const json& doc) {
    std::vector<std::pair<std::string, json>> later;
    std::string out = chance(50) ? "# generated\n\n" : "";
    json plain = json::object();
    for (auto& [key, v] : doc.items()) {
      // Arrays of tables are split off at the root only; generated documents hold them nowhere
      // deeper.
      if (!is_aot(v)) plain[key] = v;
    }
    out += body("", plain, later, true);
    for (auto& [key, v] : later) out += section(k(key), v);
    for (auto& [key, v] : doc.items()) {
      if (!is_aot(v)) continue;
      for (const auto& e : v) {
        std::vector<std::pair<std::string, json>> subs;
        out += deco() + "[[" + k(key) + "]]\n" + body("", e, subs, true);
        // A header such as [arr.a] attaches to the latest [[arr]], so an entry's sub-tables must
        // be written before the next entry begins.
        for (auto& [sk, sv] : subs) out += section(k(key) + "." + k(sk), sv);
      }
    }
    return out;
  }

  // ---- values to write ----

  TomlItem item(const json& v, bool sections) {
    if (v.is_string()) return TomlItem(v.get<std::string>());
    if (v.is_boolean()) return TomlItem(v.get<bool>());
    if (v.is_number_integer()) return TomlItem(v.get<std::int64_t>());
    if (v.is_number_float()) return TomlItem(v.get<double>());
    if (v.is_array()) {
      TomlArray a;
      // Only an array made up of tables may pass the wish for headers on to its elements; tables
      // in other arrays are marked inline.
      for (const auto& e : v) a.push_back(item(e, sections && is_aot(v)));
      return TomlItem(std::move(a));
    }
    TomlTable t;
    t.is_inline = !sections;
    // Each nested value keeps the wish for headers half the time. Once it is dropped, everything
    // deeper is inline too.
    for (auto& [key, val] : v.items()) t.set(key, item(val, sections && chance(50)));
    return TomlItem(std::move(t));
  }

  std::mt19937 rng_;
};

// A path through objects only (never into arrays), and the object it ends at.
std::vector<std::string> walk(Gen& g, json& root, json*& at) {
  // Goes one object deeper with 60 percent chance per step, so the path may be empty with at on
  // the root. The pointer refers into the caller's model and is good only until an enclosing value
  // is replaced or erased.
  std::vector<std::string> path;
  at = &root;
  while (g.chance(60)) {
    std::vector<std::string> objs;
    for (auto& [key, v] : at->items()) {
      if (v.is_object()) objs.push_back(key);
    }
    if (objs.empty()) break;
    path.push_back(objs[g.pick(static_cast<int>(objs.size()))]);
    at = &(*at)[path.back()];
  }
  return path;
}

// Returns an empty string for an empty object. Callers can use that as a signal because the
// generator never makes an empty key.
std::string existing_key(Gen& g, const json& obj) {
  std::vector<std::string> keys;
  for (auto& [key, v] : obj.items()) keys.push_back(key);
  return keys.empty() ? std::string() : keys[g.pick(static_cast<int>(keys.size()))];
}

// The final text, the values it should hold and the steps that led there, kept so that Python can
// be started once for all documents.
struct Sample {
  std::string text;
  json expected;
  std::string history;
};

// One random edit on doc and model; returns its description, or "" when it was not applicable.
std::string random_edit(Gen& g, TomlDocument& doc, json& model) {
  // Each branch makes the same change to doc and to model. Draws 5 to 7 edit an array of tables
  // when one exists and otherwise end as a scalar set at the bottom.
  const int op = g.pick(8);
  std::vector<std::string> arrays;
  for (auto& [key, v] : model.items()) {
    // The model cannot tell [[x]] entries from an array value holding inline tables, so the
    // document is asked as well; the entry calls are for the former.
    if (is_aot(v) && doc.kind({key}) == TomlPathKind::kArrayOfTables) arrays.push_back(key);
  }
  if (op >= 5 && !arrays.empty()) {
    const std::string a = arrays[g.pick(static_cast<int>(arrays.size()))];
    json& entries = model[a];
    const std::size_t n = entries.size();
    const std::size_t i = static_cast<std::size_t>(g.pick(static_cast<int>(n)));
    switch (g.pick(5)) {
      case 0: {
        json t = g.table(2);
        EXPECT_TRUE(doc.append_entry({a}, *g.item(t, true).as_table()).has_value());
        entries.push_back(t);
        return "append_entry " + a;
      }
      case 1: {
        json t = g.table(2);
        EXPECT_TRUE(doc.replace_entry({a}, i, *g.item(t, true).as_table()).has_value());
        entries[i] = t;
        return "replace_entry " + a + " " + std::to_string(i);
      }
      case 2: {
        EXPECT_TRUE(doc.remove_entry({a}, i).has_value());
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        // With its last [[a]] gone the text no longer mentions the key, so the model drops it
        // instead of keeping an empty array.
        if (entries.empty()) model.erase(a);
        return "remove_entry " + a + " " + std::to_string(i);
      }
      default: {
        json* at;
        auto path = walk(g, entries[i], at);
        const auto scope = TomlScope::entry({a}, i);
        if (g.chance(30)) {
          std::string key = existing_key(g, *at);
          // Taking the last key of a sub-table is skipped: one made by dotted keys disappears with
          // it while one with a header remains, and the model does not record which it was. An
          // entry itself stays, thanks to its [[ ]] header.
          if (key.empty() || (at->size() == 1 && !path.empty())) return "";
          path.push_back(key);
          auto r = doc.remove(path, scope);
          EXPECT_TRUE(r.has_value() && *r);
          at->erase(key);
          return "entry remove " + a + " " + std::to_string(i) + " " + nlohmann::json(path).dump();
        }
        path.push_back(g.chance(50) ? g.key() : existing_key(g, *at));
        // Reached when an existing key was wanted but the object has none.
        if (path.back().empty()) path.back() = "new";
        json v = g.chance(70) ? g.scalar() : g.table(1);
        EXPECT_TRUE(doc.set(path, g.item(v, g.chance(50)), scope).has_value());
        (*at)[path.back()] = v;
        return "entry set " + a + " " + std::to_string(i) + " " + nlohmann::json(path).dump() +
               " = " + v.dump();
      }
    }
  }
  json* at;
  auto path = walk(g, model, at);
  if (op == 0) {
    std::string key = existing_key(g, *at);
    // The same rule as for entries: the root survives losing its last key, but a sub-table might
    // not.
    if (key.empty() || (at->size() == 1 && !path.empty())) return "";
    path.push_back(key);
    auto r = doc.remove(path);
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().message);
    at->erase(key);
    return "remove " + nlohmann::json(path).dump();
  }
  path.push_back(g.chance(50) ? g.key() : existing_key(g, *at));
  if (path.back().empty()) path.back() = "fresh";
  json v;
  TomlItem item;
  // Arrays of tables are set at the root only, where the search at the top looks for them. A
  // deeper path with op 1 takes the table branch instead.
  if (op == 1 && path.size() == 1) {
    v = g.entries();
    item = g.item(v, true);
  } else if (op <= 2) {
    v = g.table(2);
    item = g.item(v, g.chance(70));
  } else {
    v = g.scalar();
    item = g.item(v, false);
  }
  auto r = doc.set(path, item);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  (*at)[path.back()] = v;
  return "set " + nlohmann::json(path).dump() + " = " + v.dump();
}

// Each round checks the text after every edit with parse_toml; the final texts are then read in
// one batch by Python. Both readings are compared with the model.
TEST(TomlEditProperty, RandomEditsReadBackAsMeant) {
  if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with tomllib is not available";
  }
  Gen g(20260317);
  std::vector<Sample> samples;
  for (int round = 0; round < 300; ++round) {
    json model = g.document();
    const std::string original = g.render(model);
    auto parsed = TomlDocument::parse(original);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << original;
    auto t0 = parse_toml(original);
    ASSERT_TRUE(t0.has_value());
    // Checks the renderer before any edit, so that a later mismatch points to the edit and not to
    // the starting text.
    ASSERT_EQ(to_json(*t0), model) << original;
    TomlDocument doc = *parsed;
    std::string history = "--- original\n" + original;
    const int edits = 1 + g.pick(6);
    for (int e = 0; e < edits; ++e) {
      const std::string what = random_edit(g, doc, model);
      // An edit that did not apply has touched neither side, so there is nothing to compare.
      if (what.empty()) continue;
      history += "--- " + what + "\n" + doc.text();
      auto t = parse_toml(doc.text());
      ASSERT_TRUE(t.has_value()) << t.error().to_string() << "\n" << history;
      ASSERT_EQ(to_json(*t), model) << history;
      // The edited text is a document the editor can take up again.
      ASSERT_TRUE(TomlDocument::parse(doc.text()).has_value()) << history;
    }
    samples.push_back({doc.text(), model, history});
  }

  // The process id keeps test processes running at the same time from sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qb_toml_edit_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Binary mode keeps line ends as they are. The temporary stream closes at the end of the
    // statement, so the file is complete before Python starts.
    std::ofstream(dir / ("doc_" + std::to_string(i) + ".toml"), std::ios::binary)
        << samples[i].text;
  }
  // Reading errors are written out as JSON rather than ending the script, so one bad document can
  // be reported together with its edit history.
  const std::string script =
      "import json, sys, tomllib, pathlib\n"
      "d = pathlib.Path(sys.argv[1])\n"
      "for p in sorted(d.glob('doc_*.toml')):\n"
      "    try:\n"
      "        out = {'value': tomllib.loads(p.read_bytes().decode('utf-8'))}\n"
      "    except Exception as e:\n"
      "        out = {'error': str(e)}\n"
      "    (d / (p.stem + '.json')).write_text(json.dumps(out))\n";
  std::ofstream(dir / "read.py") << script;
  ASSERT_EQ(
      std::system(("python3 '" + (dir / "read.py").string() + "' '" + dir.string() + "'").c_str()),
      0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::ifstream in(dir / ("doc_" + std::to_string(i) + ".json"));
    json got = json::parse(in);
    ASSERT_FALSE(got.contains("error")) << got["error"] << "\n" << samples[i].history;
    EXPECT_EQ(got["value"], samples[i].expected) << samples[i].history;
  }
  // Reached only when no ASSERT has returned early; after such a failure the files remain for
  // inspection.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillbeck::toml_edit
