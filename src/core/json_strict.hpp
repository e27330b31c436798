#pragma once
// Strict JSON reading.
//
// parse_json() reads a whole text into nlohmann::json through a SAX pass that, unless told
// otherwise, refuses an object key given twice at any depth (nlohmann's own parser would keep the
// last one silently), and always refuses arrays and objects nested deeper than kMaxJsonDepth
// ("nesting deeper than 512 levels"): the parsed value is later copied, compared and printed by
// recursive code, which a few megabytes of brackets would run off the stack. Every reader of
// outside JSON goes through it. Errors carry a message and the line and column (1-based) where the reader
// stopped: "duplicate field `x` at line 1 column 14", "syntax error while parsing value - invalid
// literal; last read: 'tru,' at line 1 column 5".
//
// JsonRecordReader reads the fields of one record from a JSON object, or from an array holding
// the record's values in the declaration order of its keys, with the rules of the TOML record
// reader: unknown keys ignored, wrong types and out-of-range numbers refused, missing required
// keys refused after every other error, errors naming the field path ("limit_cents: invalid
// type: string \"x\", expected i64"). The parsed value keeps no positions, so among several wrong
// values the first one the reader asks for is reported. A JSON null counts as a value: an optional
// key holding null is left at its default only when the reader's type is std::optional.
//
// Plain functions over immutable values: safe to use from any thread.
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record_path.hpp"
#include "core/result.hpp"

namespace quillbeck::core {

struct JsonParseError {
  std::string message;  // without the position
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C"
  std::string to_string() const;
};

inline constexpr std::size_t kMaxJsonDepth = 512;

struct JsonParseOptions {
  bool allow_duplicate_keys = false;  // true: the last value of a repeated key wins
};

[[nodiscard]] Result<nlohmann::json, JsonParseError> parse_json(std::string_view text,
                                                                JsonParseOptions options = {});

// An error of reading a parsed JSON value into a record.
struct JsonReadError {
  std::string
      message;       // "missing field `agent_id`", "invalid type: integer `5`, expected a string"
  std::string path;  // "scope.tags" / "items[2]"; empty for the value itself
  // "<path>: <message>", or just the message when the path is empty.
  std::string to_string() const;
};

std::string json_child_path(std::string_view parent, std::string_view key);
std::string json_index_path(std::string_view parent, std::size_t index);
// How a found value is named in a type error: `string "x"`, "integer `5`", "map", "null", ...
std::string json_describe(const nlohmann::json& value);
JsonReadError json_type_error(const nlohmann::json& value, std::string_view path,
                              std::string_view expected);

template <class T, class Enable = void>
struct JsonValue;

template <class T>
[[nodiscard]] Result<T, JsonReadError> read_json_value(const nlohmann::json& value,
                                                       std::string_view path) {
  return JsonValue<T>::read(value, path);
}

class JsonRecordReader {
 public:
  // value must be an object or an array (positional form); anything else makes finish() fail.
  // keys are the record's keys in declaration order. value must outlive the reader.
  JsonRecordReader(const nlohmann::json& value, std::string path,
                   std::vector<std::string_view> keys);

  const nlohmann::json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::string path_of(std::string_view key) const;
  const std::string& path() const { return path_; }

  template <class T>
  bool req(std::string_view key, T& out) {
    return req(key, out, [](const nlohmann::json& v, std::string_view p) {
      return read_json_value<T>(v, p);
    });
  }
  template <class T>
  bool opt(std::string_view key, T& out) {
    return opt(key, out, [](const nlohmann::json& v, std::string_view p) {
      return read_json_value<T>(v, p);
    });
  }
  // optional<T>: absent or null leaves out unchanged.
  template <class T>
  bool opt(std::string_view key, std::optional<T>& out) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return false;
    return take(key, *v, out, [](const nlohmann::json& x, std::string_view p) {
      return read_json_value<T>(x, p);
    });
  }

  // fn(const nlohmann::json&, std::string_view path) returns Result<T, JsonReadError> or
  // Result<T, std::string> (a message at this key).
  template <class T, class F>
  bool req(std::string_view key, T& out, F&& fn) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) {
      missing(key);
      return false;
    }
    return take(key, *v, out, std::forward<F>(fn));
  }
  template <class T, class F>
  bool opt(std::string_view key, T& out, F&& fn) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return false;
    return take(key, *v, out, std::forward<F>(fn));
  }

  void fail(std::string_view key, std::string message);
  void fail(JsonReadError error);
  void missing(std::string_view key);

  bool ok() const { return !first_.has_value() && !missing_.has_value(); }
  [[nodiscard]] Result<void, JsonReadError> finish() const;
  template <class T>
  [[nodiscard]] Result<T, JsonReadError> finish(T value) const {
    if (first_) return Err(*first_);
    if (missing_) return Err(*missing_);
    return Result<T, JsonReadError>(std::move(value));
  }

 private:
  template <class T, class F>
  bool take(std::string_view key, const nlohmann::json& v, T& out, F&& fn) {
    std::string p = path_of(key);
    auto r = fn(v, std::string_view(p));
    if (!r) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, JsonReadError>) {
        fail(std::move(r).error());
      } else {
        fail(JsonReadError{std::string(std::move(r).error()), std::move(p)});
      }
      return false;
    }
    out = std::move(*r);
    return true;
  }

  const nlohmann::json& value_;
  std::string path_;
  std::vector<std::string_view> keys_;
  std::optional<JsonReadError> first_;    // first error of a present key
  std::optional<JsonReadError> missing_;  // first missing required key
};

// ---- value readers -------------------------------------------------------------------------

template <class T>
constexpr std::string_view json_int_name() {
  return int_type_name<T>();
}

template <>
struct JsonValue<std::string> {
  static Result<std::string, JsonReadError> read(const nlohmann::json& v, std::string_view path);
};
template <>
struct JsonValue<bool> {
  static Result<bool, JsonReadError> read(const nlohmann::json& v, std::string_view path);
};
template <>
struct JsonValue<nlohmann::json> {
  static Result<nlohmann::json, JsonReadError> read(const nlohmann::json& v, std::string_view) {
    return v;
  }
};

// Integers: a JSON number without fraction or exponent within [min, max]. A float such as 5.0 is
// refused like any other float.
Result<std::int64_t, JsonReadError> json_read_signed(const nlohmann::json& v, std::string_view path,
                                                     std::string_view type_name, std::int64_t min,
                                                     std::int64_t max);
Result<std::uint64_t, JsonReadError> json_read_unsigned(const nlohmann::json& v,
                                                        std::string_view path,
                                                        std::string_view type_name,
                                                        std::uint64_t max);

template <class T>
struct JsonValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T, JsonReadError> read(const nlohmann::json& v, std::string_view path) {
    if constexpr (std::is_signed_v<T>) {
      auto r = json_read_signed(v, path, json_int_name<T>(), std::numeric_limits<T>::min(),
                                std::numeric_limits<T>::max());
      if (!r) return Err(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = json_read_unsigned(v, path, json_int_name<T>(), std::numeric_limits<T>::max());
      if (!r) return Err(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

Result<double, JsonReadError> json_read_float(const nlohmann::json& v, std::string_view path,
                                              std::string_view type_name);

template <class T>
struct JsonValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Result<T, JsonReadError> read(const nlohmann::json& v, std::string_view path) {
    auto r = json_read_float(v, path, sizeof(T) == 4 ? "f32" : "f64");
    if (!r) return Err(std::move(r).error());
    return static_cast<T>(*r);
  }
};

template <class T>
struct JsonValue<std::optional<T>> {
  static Result<std::optional<T>, JsonReadError> read(const nlohmann::json& v,
                                                      std::string_view path) {
    if (v.is_null()) return std::optional<T>();
    auto r = read_json_value<T>(v, path);
    if (!r) return Err(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonValue<std::vector<T>> {
  static Result<std::vector<T>, JsonReadError> read(const nlohmann::json& v,
                                                    std::string_view path) {
    if (!v.is_array()) return Err(json_type_error(v, path, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto r = read_json_value<T>(v[i], json_index_path(path, i));
      if (!r) return Err(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonValue<std::map<std::string, T>> {
  static Result<std::map<std::string, T>, JsonReadError> read(const nlohmann::json& v,
                                                              std::string_view path) {
    if (!v.is_object()) return Err(json_type_error(v, path, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_json_value<T>(it.value(), json_child_path(path, it.key()));
      if (!r) return Err(std::move(r).error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

}  // namespace quillbeck::core
