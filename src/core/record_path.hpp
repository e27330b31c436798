#pragma once
// Pieces shared by the TOML and JSON record readers: the key path shown in errors ("a.b",
// "a[3]") and the name of an integer type in range errors ("u16", "i64"). Pure functions.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillbeck::core {

inline std::string record_child_path(std::string_view parent, std::string_view key) {
  std::string out(parent);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

inline std::string record_index_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

template <class T>
constexpr std::string_view int_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

}  // namespace quillbeck::core
