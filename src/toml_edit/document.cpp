// The format-preserving TOML document: a byte-exact text plus an index of its statements.
//
// Every edit computes splices (byte ranges of the current text and their new text), applies
// them and indexes the new text again. The index is built by a small lossless parser that
// trusts the syntax (TomlDocument::parse has toml++ check it first) and records, for every
// statement, where it begins and ends.
#include "toml_edit/document.hpp"

#include <algorithm>

#include "core/toml_record.hpp"
#include "toml_edit/index.hpp"
#include "toml_edit/write_detail.hpp"

namespace quillbeck::toml_edit {

using core::Err;
using core::Ok;
using core::Result;
using core::parse_toml;

namespace detail {
namespace {

using Index = TomlDocument::Index;

TomlEditError edit_error(std::string m) { return {TomlEditErrorKind::kEdit, std::move(m)}; }

// Segments compare whole, and a path is a prefix of itself; is_proper_prefix asks for at least one
// segment more.
bool is_prefix(const TomlPath& a, const TomlPath& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}
bool is_proper_prefix(const TomlPath& a, const TomlPath& b) {
  return a.size() < b.size() && is_prefix(a, b);
}
TomlPath concat(const TomlPath& a, const TomlPath& b) {
  TomlPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// p must have at least n segments; callers make sure of it by a prefix test or by taking p from a
// section of the scope.
TomlPath drop(const TomlPath& p, std::size_t n) { return TomlPath(p.begin() + n, p.end()); }

// Used for error messages. A segment that cannot be written as a TOML key appears raw, so showing
// a path does not fail.
std::string show(const TomlPath& p) {
  std::string out;
  for (const auto& s : p) {
    auto k = toml_write_key(s);
    if (!out.empty()) out += '.';
    out += k ? *k : s;
  }
  return out;
}

// Descends one table for each segment and gives none as soon as it meets something that is not a
// table or a key that is absent. An empty rest gives v itself.
std::optional<TomlItem> navigate(TomlItem v, const TomlPath& rest) {
  for (const auto& seg : rest) {
    const TomlTable* t = v.as_table();
    if (t == nullptr) return std::nullopt;
    const TomlItem* next = t->find(seg);
    if (next == nullptr) return std::nullopt;
    // next points into v, so the item is copied out first; assigning it straight to v would read
    // from the storage being replaced.
    TomlItem copy = *next;
    v = std::move(copy);
  }
  return v;
}

// The inline table `n` rebuilt with the item at r set to set_text (a written value) or, when
// set_text is null, removed. Members not concerned keep their text. None when a removal finds
// nothing.
Result<std::optional<std::string>, TomlEditError> rebuild_inline(const std::string& text,
                                                                 const Node& n, const TomlPath& r,
                                                                 const std::string* set_text) {
  // parts collects the members in their old order. touched records that the path was found, which
  // also stops later matches from writing the new member a second time.
  std::vector<std::string> parts;
  bool touched = false;
  auto new_member = [&]() -> Result<std::string, TomlEditError> {
    auto k = toml_write_key_path(r);
    if (!k) return k;
    return *k + " = " + *set_text;
  };
  for (const auto& m : n.members) {
    const std::string raw = text.substr(m.begin, m.end - m.begin);
    // The member is the item at r or lies below it. Setting puts the new member where the first
    // such one was and drops the others: with r = a and the value 9, { a.b = 1, a.c = 2, d = 3 }
    // becomes { a = 9, d = 3 }. Removing drops them all.
    if (is_prefix(r, m.key)) {
      if (set_text != nullptr && !touched) {
        auto nm = new_member();
        if (!nm) return Err(std::move(nm).error());
        parts.push_back(std::move(*nm));
      }
      touched = true;
      continue;
    }
    // The member's key stops above r, so the rest of the path is sought inside its value. When
    // that is not an inline table, setting is an error, while removing has nothing to do and keeps
    // the member.
    if (is_proper_prefix(m.key, r)) {
      if (m.value.kind != Node::Kind::kInlineTable) {
        if (set_text != nullptr) return Err(edit_error("`" + show(m.key) + "` is not a table"));
        parts.push_back(raw);
        continue;
      }
      auto sub = rebuild_inline(text, m.value, drop(r, m.key.size()), set_text);
      if (!sub) return sub;
      if (!sub->has_value()) {
        parts.push_back(raw);
        continue;
      }
      // Everything from the member's start up to its value is copied, so the key and the spacing
      // around the equals sign stay as written.
      parts.push_back(text.substr(m.begin, m.value.begin - m.begin) + **sub);
      touched = true;
      continue;
    }
    parts.push_back(raw);
  }
  // No member led to r. Setting appends it under a dotted key, such as x.y = 1; removing answers
  // none, which tells the caller to leave the text alone.
  if (!touched) {
    if (set_text == nullptr) return std::optional<std::string>();
    auto nm = new_member();
    if (!nm) return Err(std::move(nm).error());
    parts.push_back(std::move(*nm));
  }
  // Removing the last member leaves an empty table; the key that holds it stays.
  if (parts.empty()) return std::optional<std::string>("{}");
  std::string out = "{ ";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += ", ";
    out += parts[k];
  }
  out += " }";
  return std::optional<std::string>(std::move(out));
}

// ---- scopes ----------------------------------------------------------------------------------

// The sections a scope covers, with paths relative to its base.
struct View {
  // Borrowed: the view and the KeyLine pointers it hands out are valid only while this index
  // lives, and a document's reindex replaces its index.
  const Index* ix = nullptr;
  TomlPath base;
  // The section whose keys sit directly in the scope: the root section, or the [[array]] header of
  // the entry the scope names.
  std::size_t home = 0;
  std::vector<std::size_t> secs;  // document order, home included
  std::vector<TomlPath> arrays;   // arrays of tables directly in the scope (relative)

  const Section& sec(std::size_t s) const { return ix->sections[s]; }
  TomlPath rel(std::size_t s) const { return drop(sec(s).path, base.size()); }
  // Strictly below an array of tables a path does not say which entry it means; it has to be asked
  // for in that entry's own scope.
  bool under_array(const TomlPath& p) const {
    return std::any_of(arrays.begin(), arrays.end(),
                       [&](const TomlPath& a) { return is_proper_prefix(a, p); });
  }
  bool is_array(const TomlPath& p) const {
    return std::find(arrays.begin(), arrays.end(), p) != arrays.end();
  }
  // Sections whose keys are keys of this scope (not of a nested array's entries).
  bool kv_section(std::size_t s) const {
    // home counts whatever its kind, since in an entry's scope it is an array header. Other [[x]]
    // headers are ruled out by their kind, and an [x.y] that belongs to one by its path.
    return s == home || (sec(s).kind == Section::Kind::kTable && !under_array(rel(s)));
  }
  // The line b.c = 1 under [a] gives a.b.c in the root scope.
  TomlPath full(std::size_t s, const KeyLine& kv) const { return concat(rel(s), kv.key); }

  struct Hit {
    std::size_t sec;
    const KeyLine* kv;
  };
  // With proper_prefix false this finds the line that sets p itself; with true, a line whose key
  // stops above p, so that p can only be inside its value. For p = a.b.c, the line b = { c = 1 }
  // under [a] is found the second way. The first match in document order is returned.
  std::optional<Hit> find_kv(const TomlPath& p, bool proper_prefix) const {
    for (std::size_t s : secs) {
      if (!kv_section(s)) continue;
      for (const auto& kv : sec(s).kvs) {
        TomlPath f = full(s, kv);
        if (proper_prefix ? is_proper_prefix(f, p) : f == p) return Hit{s, &kv};
      }
    }
    return std::nullopt;
  }
  // p is a table when a section lies at or below it or a key line lies strictly below it. A line
  // for p itself does not count here, because find_kv reports it.
  bool anything_under(const TomlPath& p) const {
    for (std::size_t s : secs) {
      if (s != home && is_prefix(p, rel(s))) return true;
      if (!kv_section(s)) continue;
      for (const auto& kv : sec(s).kvs) {
        if (is_proper_prefix(p, full(s, kv))) return true;
      }
    }
    return false;
  }
  std::size_t end() const {
    // The view has no text to measure, so callers must put the text's size in place of npos before
    // they use it as an offset.
    if (base.empty()) return std::string::npos;  // the end of the document
    std::size_t e = 0;
    for (std::size_t s : secs) e = std::max(e, sec(s).content_end);
    return e;
  }
};

std::size_t entry_count_in(const Index& ix, const TomlPath& array) {
  std::size_t n = 0;
  for (const auto& sec : ix.sections) {
    // The path is tested as well as the owner, because sub-sections and nested arrays such as
    // [[a.b]] have the same owner as the [[a]] header they follow.
    if (sec.kind == Section::Kind::kArray && sec.owned && sec.owner == array && sec.path == array) {
      ++n;
    }
  }
  return n;
}

Result<View, TomlEditError> make_view(const Index& ix, const TomlScope& scope) {
  View v;
  v.ix = &ix;
  if (scope.is_root()) {
    for (std::size_t s = 0; s < ix.sections.size(); ++s) v.secs.push_back(s);
    v.arrays = ix.top_arrays;
    return v;
  }
  v.base = scope.array;
  bool have_home = false;
  for (std::size_t s = 1; s < ix.sections.size(); ++s) {
    const Section& sec = ix.sections[s];
    if (!sec.owned || sec.owner != scope.array || sec.owner_index != scope.index) continue;
    // If one entry consists of [[a]], [a.b], [[a.c]] and [[a.c]], all four go into secs, the first
    // becomes home and arrays receives c once.
    v.secs.push_back(s);
    if (sec.kind != Section::Kind::kArray) continue;
    if (!have_home && sec.path == scope.array) {
      v.home = s;
      have_home = true;
    } else {
      TomlPath r = drop(sec.path, v.base.size());
      if (!v.is_array(r)) v.arrays.push_back(std::move(r));
    }
  }
  // Without a header the array or the index does not exist; returning the view would leave home at
  // the root section and send edits there.
  if (!have_home) {
    return Err(
        edit_error("no entry " + std::to_string(scope.index) + " in `" + show(scope.array) + "`"));
  }
  return v;
}

// ---- splicing --------------------------------------------------------------------------------

struct Splice {
  // A half-open byte range of the text the splice was computed from; begin equal to end inserts
  // without removing.
  std::size_t begin;
  std::size_t end;
  std::string text;
};

bool blank_chars(std::string_view s) {
  // A carriage return counts as blank so that an empty line ending in \r\n is recognised once it
  // is cut at the \n.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Whether pos is the start of the text (after a byte-order mark, if any).
bool at_start(const std::string& t, std::size_t pos) {
  return pos == 0 || (pos == 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0);
}

// Whether the line that ends just before pos (pos at a line start) is blank; true at the start.
bool blank_before(const std::string& t, std::size_t pos) {
  if (at_start(t, pos)) return true;
  if (t[pos - 1] != '\n') return false;
  // Without this case pos - 2 would wrap round and rfind would search the whole text from its end.
  if (pos == 1) return true;
  // In a\n\nb with pos 3 this finds the newline at 1, so the line is the empty range at 2 and
  // blank. With pos 2 it finds none, and the line is a.
  const std::size_t prev = t.rfind('\n', pos - 2);
  const std::size_t ls = prev == std::string::npos ? 0 : prev + 1;
  return blank_chars(std::string_view(t).substr(ls, pos - 1 - ls));
}

// Whether the line starting at pos is blank; true at the end.
bool blank_at(const std::string& t, std::size_t pos) {
  if (pos >= t.size()) return true;
  const std::size_t e = t.find('\n', pos);
  return blank_chars(
      std::string_view(t).substr(pos, (e == std::string::npos ? t.size() : e) - pos));
}

std::size_t skip_blank_lines(const std::string& t, std::size_t pos) {
  // The size test is needed because blank_at is true at the end of the text, where pos can no
  // longer advance.
  while (pos < t.size() && blank_at(t, pos)) {
    const std::size_t e = t.find('\n', pos);
    pos = e == std::string::npos ? t.size() : e + 1;
  }
  return pos;
}

// The block is expected to use bare \n; a \r\n already in it would come out with its \r doubled in
// a \r\n document.
std::string with_nl(const std::string& block, const std::string& nl) {
  if (nl == "\n") return block;
  std::string out;
  for (char c : block) {
    if (c == '\n') {
      out += nl;
    } else {
      out += c;
    }
  }
  return out;
}

// A block of whole sections inserted at pos with a blank line on either side.
Splice block_at(const std::string& t, std::size_t pos, const std::string& block,
                const std::string& nl) {
  std::string out;
  // An unfinished last line needs one line ending to close it and another for the blank line.
  // Inserting after a = 1 therefore adds two, after a = 1\n one, and into an empty text none.
  const bool mid_line = !at_start(t, pos) && t[pos - 1] != '\n';
  if (mid_line) out += nl;
  if (mid_line || !blank_before(t, pos)) out += nl;
  out += with_nl(block, nl);
  // Relies on the block ending with its own line ending, so that this one makes a blank line
  // before the text that follows.
  if (!blank_at(t, pos)) out += nl;
  return Splice{pos, pos, std::move(out)};
}

std::string apply_splices(const std::string& t, std::vector<Splice> splices) {
  // Working from the back keeps the offsets of the remaining splices valid. The ranges must not
  // overlap, and two insertions at the same offset would land in no defined order.
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  std::string out = t;
  for (const auto& s : splices) out.replace(s.begin, s.end - s.begin, s.text);
  return out;
}

// Removal spans (whole lines) merged across the blank lines between them, then widened over the
// blank lines they would leave doubled.
std::vector<Splice> removals(const std::string& t,
                             std::vector<std::pair<std::size_t, std::size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Splice> out;
  for (const auto& [b, e] : spans) {
    // Spans with only blank lines between them become one, so those lines go as well. max matters
    // when a span ends inside the one before it.
    if (!out.empty() && (b <= out.back().end || skip_blank_lines(t, out.back().end) >= b)) {
      out.back().end = std::max(out.back().end, e);
    } else {
      out.push_back(Splice{b, e, {}});
    }
  }
  for (auto& s : out) {
    // Taking b = 2 out of a = 1\n\nb = 2\n\nc = 3\n starts with the span 7 to 13. The line before
    // it is blank, so the end moves to 14 and a single blank line remains between a and c.
    if (blank_before(t, s.begin)) s.end = skip_blank_lines(t, s.end);
  }
  return out;
}

// Where pos of the old text lands after the splices; a pos inside a removed span lands where
// the span was.
std::size_t map_pos(const std::vector<Splice>& splices, std::size_t pos) {
  // Expects splices that do not overlap. With 10 to 20 removed and 30 to 35 replaced by two bytes,
  // pos 15 first moves to 10 and stays there, while 40 becomes 40 - 10 - 5 + 2 = 27.
  for (const auto& s : splices) {
    if (s.begin < pos && pos < s.end) pos = s.begin;
  }
  std::size_t out = pos;
  for (const auto& s : splices) {
    // Splices that end after pos do not move it, and neither do pure insertions, even one exactly
    // at pos.
    if (s.end <= pos && s.begin < s.end) out = out - (s.end - s.begin) + s.text.size();
  }
  return out;
}

// Trailing blank lines a pure removal left at the end, when the text had none before.
bool ends_blank(const std::string& s) { return !s.empty() && blank_before(s, s.size()); }

std::string trim_tail(const std::string& before, std::string after) {
  // Blank lines at the end that were there before the edit are kept as they were.
  if (ends_blank(before)) return after;
  while (ends_blank(after)) {
    // Cuts one line a round, back to just after the previous newline: a\n\n\n becomes a\n\n and
    // then a\n, where the loop stops. With no earlier newline the text is emptied.
    const std::size_t last =
        after.size() >= 2 ? after.rfind('\n', after.size() - 2) : std::string::npos;
    if (last == std::string::npos) {
      after.clear();
    } else {
      after.erase(last + 1);
    }
  }
  return after;
}

}  // namespace
}  // namespace detail

using namespace detail;  // NOLINT: this file's own internals

// ---- TomlDocument ----------------------------------------------------------------------------

TomlDocument::TomlDocument() {
  // An empty document gets a real index too, since the other methods dereference index_ without a
  // test.
  auto r = index_document("");
  index_ = std::make_shared<const Index>(std::move(*r));
}

Result<TomlDocument, TomlEditError> TomlDocument::parse(std::string text) {
  // The check comes first because the indexer trusts the syntax it is given; its error becomes a
  // kParse error with the parser's message.
  auto checked = parse_toml(text);
  if (!checked) {
    return Err(TomlEditError{TomlEditErrorKind::kParse, checked.error().to_string()});
  }
  TomlDocument doc;
  auto r = doc.reindex(std::move(text));
  if (!r) return Err(std::move(r).error());
  return doc;
}

Result<void, TomlEditError> TomlDocument::reindex(std::string text) {
  // The new text is indexed before any member changes, so a failure leaves the old text and index
  // in place, and edits that end here take effect wholly or not at all. Edits do not pass through
  // toml++ again and must build valid TOML themselves.
  auto r = index_document(text);
  if (!r) {
    return Err(TomlEditError{TomlEditErrorKind::kParse,
                             "cannot follow the document at byte " + std::to_string(r.error())});
  }
  text_ = std::move(text);
  index_ = std::make_shared<const Index>(std::move(*r));
  return Ok{};
}

TomlPathKind TomlDocument::kind(const TomlPath& path, const TomlScope& scope) const {
  auto v = make_view(*index_, scope);
  if (!v) return TomlPathKind::kNone;
  if (path.empty()) return TomlPathKind::kTable;
  // These tests go from the specific to the general: array entries first, then a line for the path
  // itself, then a value that may contain it, and last the tables that exist only through longer
  // paths.
  if (v->under_array(path)) return TomlPathKind::kNone;
  if (v->is_array(path)) return TomlPathKind::kArrayOfTables;
  if (auto hit = v->find_kv(path, false)) {
    return hit->kv->value.kind == Node::Kind::kInlineTable ? TomlPathKind::kInlineTable
                                                           : TomlPathKind::kValue;
  }
  if (auto hit = v->find_kv(path, true)) {
    // The path runs into a value, so get has to walk it; none means that the value has no such key
    // or is not a table.
    auto val = get(path, scope);
    if (!val) return TomlPathKind::kNone;
    return val->as_table() ? TomlPathKind::kInlineTable : TomlPathKind::kValue;
  }
  // A lone [a.b] makes a a table, although no line or header names a by itself.
  return v->anything_under(path) ? TomlPathKind::kTable : TomlPathKind::kNone;
}

std::optional<TomlItem> TomlDocument::get(const TomlPath& path, const TomlScope& scope) const {
  auto v = make_view(*index_, scope);
  if (!v || path.empty() || v->under_array(path)) return std::nullopt;
  // Only values on key lines are returned. A table made by headers or dotted keys gives none here,
  // although kind reports it as kTable.
  if (auto hit = v->find_kv(path, false)) return node_value(hit->kv->value);
  if (auto hit = v->find_kv(path, true)) {
    if (hit->kv->value.kind != Node::Kind::kInlineTable) return std::nullopt;
    const TomlPath f = v->full(hit->sec, *hit->kv);
    // For a = { b = { c = 1 } } and the path a.b.c, the line's key takes up a, and b.c is followed
    // inside the value.
    return navigate(node_value(hit->kv->value), drop(path, f.size()));
  }
  return std::nullopt;
}

namespace {

struct RemovalPlan {
  // Whole sections and whole key statements, as offsets in the old text, in no particular order;
  // removals sorts and merges them.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<Splice> rewrites;  // inline tables rebuilt without the path
  // Where the earliest removed section began, so that set can put a new block in its place. Empty
  // when only key lines held the path.
  std::optional<std::size_t> first_section;
};

Result<RemovalPlan, TomlEditError> plan_removal(const std::string& text, const View& v,
                                                const TomlPath& p) {
  RemovalPlan plan;
  std::vector<bool> removed(v.ix->sections.size(), false);
  for (std::size_t s : v.secs) {
    // Takes sections at the path or below it, array headers included. home is passed over, since
    // it is the scope itself.
    if (s == v.home || !is_prefix(p, v.rel(s))) continue;
    const Section& sec = v.sec(s);
    plan.spans.emplace_back(sec.lead_begin, sec.content_end);
    removed[s] = true;
    if (!plan.first_section || sec.lead_begin < *plan.first_section) {
      plan.first_section = sec.lead_begin;
    }
  }
  for (std::size_t s : v.secs) {
    // The keys of a removed section already lie within its span; planning them again could give a
    // rewrite inside a removed range.
    if (removed[s] || !v.kv_section(s)) continue;
    for (const auto& kv : v.sec(s).kvs) {
      const TomlPath f = v.full(s, kv);
      // A path can be spread over several forms, so the scan goes on after a match: with a.b = 1
      // at the top and a section [a.c], removing a plans both the line and the section.
      if (is_prefix(p, f)) {
        plan.spans.emplace_back(kv.line_begin, kv.stmt_end);
      } else if (is_proper_prefix(f, p) && kv.value.kind == Node::Kind::kInlineTable) {
        auto t = rebuild_inline(text, kv.value, drop(p, f.size()), nullptr);
        if (!t) return Err(std::move(t).error());
        // None means that the inline table does not hold the path, and its text then stays byte
        // for byte.
        if (t->has_value()) plan.rewrites.push_back(Splice{kv.value_begin, kv.value_end, **t});
      }
    }
  }
  return plan;
}

}  // namespace

Result<bool, TomlEditError> TomlDocument::remove(const TomlPath& path, const TomlScope& scope) {
  auto v = make_view(*index_, scope);
  if (!v) return Err(std::move(v).error());
  if (path.empty()) return Err(edit_error("empty key path"));
  if (v->under_array(path)) {
    return Err(edit_error("`" + show(path) + "` is inside an array of tables"));
  }
  auto plan = plan_removal(text_, *v, path);
  if (!plan) return Err(std::move(plan).error());
  // Nothing held the path: the document is left untouched and the answer is false, not an error.
  if (plan->spans.empty() && plan->rewrites.empty()) return false;
  std::vector<Splice> all = removals(text_, std::move(plan->spans));
  // Spans and rewrites are offsets in the same old text, so they must be applied in one pass;
  // after a first pass the others would no longer fit.
  all.insert(all.end(), plan->rewrites.begin(), plan->rewrites.end());
  auto r = reindex(trim_tail(text_, apply_splices(text_, std::move(all))));
  if (!r) return Err(std::move(r).error());
  return true;
}

namespace {

// The text with the key at path (absent from it) added as `written`, where its table is: after
// the last key of the parent's [section], beside the dotted keys that make the parent, as a
// dotted key in the nearest enclosing [section], or in a new [parent] section at the end of the
// scope. `after` is the document of `text` and nv its view of the scope.
Result<std::string, TomlEditError> add_key(const TomlDocument& after, const View& nv,
                                           const std::string& text, const std::string& nl,
                                           const TomlScope& scope, const TomlPath& path,
                                           const TomlItem& value, const std::string& written) {
  // end() gives npos for the root scope, which is no usable offset, so the text's size takes its
  // place.
  auto scope_end = [&] { return nv.base.empty() ? text.size() : nv.end(); };
  const TomlPath parent(path.begin(), path.end() - 1);
  auto key_line = [&](const TomlPath& key,
                      const std::string& indent) -> Result<std::string, TomlEditError> {
    auto k = toml_write_key_path(key);
    if (!k) return k;
    return indent + *k + " = " + written + nl;
  };
  auto add_to_section = [&](std::size_t s,
                            const TomlPath& key) -> Result<std::string, TomlEditError> {
    const Section& sec = nv.sec(s);
    std::size_t pos;
    std::string indent;
    bool blank_after = false;
    // A new key goes after the last one and copies its indentation. In a root section without keys
    // it has to stay ahead of the first header, because TOML gives keys below a header to that
    // table; a blank line then sets it off. Any other empty section takes it right below its
    // header.
    if (!sec.kvs.empty()) {
      pos = sec.kvs.back().stmt_end;
      indent = sec.kvs.back().indent;
    } else if (sec.kind == Section::Kind::kRoot) {
      pos = sec.content_end;
      blank_after = !blank_at(text, pos);
    } else {
      pos = sec.header_end;
    }
    auto line = key_line(key, indent);
    if (!line) return Err(std::move(line).error());
    std::string ins;
    // The last statement may end the text without a newline; the new key would otherwise continue
    // its line.
    if (!at_start(text, pos) && text[pos - 1] != '\n') ins += nl;
    ins += *line;
    if (blank_after) ins += nl;
    return apply_splices(text, {Splice{pos, pos, std::move(ins)}});
  };
  auto new_section = [&]() -> Result<std::string, TomlEditError> {
    TomlTable t;
    t.set(path.back(), value);
    // TOML headers spell out the full path from the root, so the scope's base goes in front of the
    // relative parent.
    auto b = toml_write_sections(concat(nv.base, parent), TomlItem(std::move(t)));
    if (!b) return Err(std::move(b).error());
    return apply_splices(text, {block_at(text, scope_end(), *b, nl)});
  };

  // A path of one segment belongs to the scope itself: the root section, or the entry's own
  // [[array]] section.
  if (parent.empty()) return add_to_section(nv.home, path);
  for (std::size_t s : nv.secs) {
    if (s != nv.home && nv.kv_section(s) && nv.sec(s).kind == Section::Kind::kTable &&
        nv.rel(s) == parent) {
      return add_to_section(s, {path.back()});
    }
  }
  switch (after.kind(parent, scope)) {
    case TomlPathKind::kValue:
    case TomlPathKind::kInlineTable:
    case TomlPathKind::kArrayOfTables:
      return Err(edit_error("`" + show(parent) + "` is not a table"));
    case TomlPathKind::kTable: {
      // Defined by dotted keys: add one more beside the last of them.
      std::optional<View::Hit> last;
      // TOML does not allow a [parent] header for a table that dotted keys have made, so the new
      // key must join them. Of the lines below parent, the one that ends last in the text is
      // chosen.
      for (std::size_t s : nv.secs) {
        if (!nv.kv_section(s)) continue;
        const TomlPath r = nv.rel(s);
        if (!is_proper_prefix(r, parent)) continue;
        for (const auto& kv : nv.sec(s).kvs) {
          if (is_proper_prefix(parent, nv.full(s, kv)) &&
              (!last || kv.stmt_end > last->kv->stmt_end)) {
            last = View::Hit{s, &kv};
          }
        }
      }
      if (!last) return new_section();  // only sub-tables so far: give it its own header
      // The key is written relative to the section that holds it: beside b.c = 1 under [a], the
      // path a.b.d becomes b.d.
      auto line = key_line(drop(path, nv.rel(last->sec).size()), last->kv->indent);
      if (!line) return Err(std::move(line).error());
      const std::size_t pos = last->kv->stmt_end;
      std::string ins = (!at_start(text, pos) && text[pos - 1] != '\n') ? nl : std::string();
      return apply_splices(text, {Splice{pos, pos, ins + *line}});
    }
    case TomlPathKind::kNone: {
      // A dotted key in the nearest enclosing [section], when the first new segment is new.
      for (std::size_t len = parent.size() - 1; len > 0; --len) {
        const TomlPath q(parent.begin(), parent.begin() + static_cast<std::ptrdiff_t>(len));
        const TomlPath first_new(parent.begin(),
                                 parent.begin() + static_cast<std::ptrdiff_t>(len + 1));
        // If this longer path already exists, it was defined elsewhere, and a dotted key from [q]
        // would reach into it, which TOML forbids; a separate header is used instead.
        if (after.kind(first_new, scope) != TomlPathKind::kNone) break;
        for (std::size_t s : nv.secs) {
          if (s != nv.home && nv.kv_section(s) && nv.sec(s).kind == Section::Kind::kTable &&
              nv.rel(s) == q) {
            // For a.b.c.d where only [a] exists, a.b is not found as a section, [a] is, and the
            // line added there is b.c.d = value.
            return add_to_section(s, drop(path, len));
          }
        }
      }
      return new_section();
    }
  }
  return new_section();
}

}  // namespace

Result<void, TomlEditError> TomlDocument::set(const TomlPath& path, const TomlItem& value,
                                              const TomlScope& scope) {
  auto v = make_view(*index_, scope);
  if (!v) return Err(std::move(v).error());
  if (path.empty()) return Err(edit_error("empty key path"));
  if (v->under_array(path)) {
    return Err(edit_error("`" + show(path) + "` is inside an array of tables"));
  }
  // Refers into index_, which reindex replaces, so it must not be read after the final reindex.
  const std::string& nl = index_->nl;

  // Inside an inline table, or below a plain value.
  if (auto hit = v->find_kv(path, true)) {
    if (hit->kv->value.kind != Node::Kind::kInlineTable) {
      return Err(edit_error("`" + show(v->full(hit->sec, *hit->kv)) + "` is not a table"));
    }
    auto written = toml_write_value(value);
    if (!written) return Err(std::move(written).error());
    const TomlPath f = v->full(hit->sec, *hit->kv);
    auto t = rebuild_inline(text_, hit->kv->value, drop(path, f.size()), &*written);
    if (!t) return Err(std::move(t).error());
    // Setting always yields a table text, since a path that is not found is appended, so the
    // optional can be dereferenced here.
    return reindex(apply_splices(text_, {Splice{hit->kv->value_begin, hit->kv->value_end, **t}}));
  }

  const bool sections = toml_written_as_section(value);
  if (!sections) {
    // The value's bytes alone are replaced, so the key, its place and whatever follows the value
    // on the line stay. A value that is written as sections cannot stand on a key line and takes
    // the longer way below.
    if (auto hit = v->find_kv(path, false)) {
      auto written = toml_write_value(value);
      if (!written) return Err(std::move(written).error());
      return reindex(apply_splices(
          text_, {Splice{hit->kv->value_begin, hit->kv->value_end, std::move(*written)}}));
    }
  }

  // Write the new text first so that nothing changes when the value cannot be written.
  std::string block;
  if (sections) {
    auto b = toml_write_sections(concat(v->base, path), value);
    if (!b) return Err(std::move(b).error());
    block = std::move(*b);
  } else {
    auto w = toml_write_value(value);
    if (!w) return Err(std::move(w).error());
    block = std::move(*w);
  }

  // Remove what the path holds in every form.
  auto plan = plan_removal(text_, *v, path);
  if (!plan) return Err(std::move(plan).error());
  std::vector<Splice> all = removals(text_, std::move(plan->spans));
  all.insert(all.end(), plan->rewrites.begin(), plan->rewrites.end());
  std::optional<std::size_t> at;
  // Translated to the shortened text, so that the new block appears where the first removed
  // section stood.
  if (plan->first_section) at = map_pos(all, *plan->first_section);
  std::string text = apply_splices(text_, std::move(all));
  // The removal has shifted the offsets, so the rest works on a second document with its own
  // index. This document changes only in the closing reindex, and an error before that leaves it
  // as it was.
  TomlDocument after;
  if (auto r = after.reindex(text); !r) return r;
  auto nv = make_view(*after.index_, scope);
  if (!nv) return Err(std::move(nv).error());
  if (sections) {
    // Without a removed section to replace, the block goes to the end of the scope; the root scope
    // again needs the text's size for this.
    const std::size_t pos = at.value_or(nv->base.empty() ? text.size() : nv->end());
    return reindex(apply_splices(text, {block_at(text, pos, block, nl)}));
  }

  auto added = add_key(after, *nv, text, nl, scope, path, value, block);
  if (!added) return Err(std::move(added).error());
  return reindex(std::move(*added));
}

std::size_t TomlDocument::entry_count(const TomlPath& array) const {
  return entry_count_in(*index_, array);
}

namespace {

Result<std::string, TomlEditError> entry_block(const TomlPath& array, const TomlTable& table) {
  TomlTable t = table;
  // Works on a copy marked as not inline, so that the writer produces an [[array]] section with
  // the table as its only entry.
  t.is_inline = false;
  return toml_write_sections(array, TomlItem(TomlArray{TomlItem(std::move(t))}));
}

std::vector<std::pair<std::size_t, std::size_t>> entry_spans(const Index& ix, const TomlPath& array,
                                                             std::size_t index) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& sec : ix.sections) {
    // An entry covers its header and the sub-sections and nested arrays that belong to it, so
    // there may be several spans.
    if (sec.owned && sec.owner == array && sec.owner_index == index) {
      spans.emplace_back(sec.lead_begin, sec.content_end);
    }
  }
  return spans;
}

}  // namespace

Result<void, TomlEditError> TomlDocument::replace_entry(const TomlPath& array, std::size_t index,
                                                        const TomlTable& table) {
  if (index >= entry_count(array)) {
    return Err(edit_error("no entry " + std::to_string(index) + " in `" + show(array) + "`"));
  }
  auto block = entry_block(array, table);
  if (!block) return Err(std::move(block).error());
  auto spans = entry_spans(*index_, array, index);
  // Has to be read before spans is moved away. The test of index above is what ensures that there
  // is a first span.
  const std::size_t first = spans.front().first;
  std::vector<Splice> all = removals(text_, std::move(spans));
  // The old entry, sub-sections included, is taken out as a whole, and the new block goes where
  // its first section began.
  const std::size_t at = map_pos(all, first);
  std::string text = apply_splices(text_, std::move(all));
  return reindex(apply_splices(text, {block_at(text, at, *block, index_->nl)}));
}

Result<void, TomlEditError> TomlDocument::append_entry(const TomlPath& array,
                                                       const TomlTable& table) {
  const TomlPathKind k = kind(array);
  if (array.empty() || (k != TomlPathKind::kNone && k != TomlPathKind::kArrayOfTables)) {
    return Err(edit_error("`" + show(array) + "` is not an array of tables"));
  }
  auto root = make_view(*index_, {});
  // kind answers kNone for a path below an array as well as for an absent one, so this case needs
  // its own test.
  if (root->under_array(array)) {
    return Err(edit_error("`" + show(array) + "` is inside an array of tables"));
  }
  auto block = entry_block(array, table);
  if (!block) return Err(std::move(block).error());
  const std::size_t n = entry_count(array);
  std::size_t pos = text_.size();
  if (n > 0) {
    pos = 0;
    // The new header must come after all sections of the last entry. Placed between [[a]] and its
    // [a.b], it would take over that sub-section.
    for (const auto& [b, e] : entry_spans(*index_, array, n - 1)) pos = std::max(pos, e);
  }
  return reindex(apply_splices(text_, {block_at(text_, pos, *block, index_->nl)}));
}

Result<void, TomlEditError> TomlDocument::remove_entry(const TomlPath& array, std::size_t index) {
  if (index >= entry_count(array)) {
    return Err(edit_error("no entry " + std::to_string(index) + " in `" + show(array) + "`"));
  }
  // Later entries move down by one: after entry 0 of three is removed, the old entry 1 is entry 0.
  // Removing several by index therefore has to start from the highest.
  std::vector<Splice> all = removals(text_, entry_spans(*index_, array, index));
  return reindex(trim_tail(text_, apply_splices(text_, std::move(all))));
}

}  // namespace quillbeck::toml_edit
