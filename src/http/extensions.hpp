#pragma once
// A small map from type to one value of that type: the per-request and per-connection state
// that middleware layers attach for the handlers after them (a client context, a signed-in
// user, the peer process of a Unix-socket connection).
//
// Not thread-safe; a request's extensions belong to the task serving it.
#include <any>
#include <utility>
#include <vector>

namespace quillbeck::http {

class Extensions {
 public:
  // Stores value, replacing an earlier value of the same type.
  template <class T>
  T& insert(T value) {
    for (auto& [key, slot] : items_) {
      if (key == key_of<T>()) return slot.template emplace<T>(std::move(value));
    }
    items_.emplace_back(key_of<T>(), std::any(std::in_place_type<T>, std::move(value)));
    return *std::any_cast<T>(&items_.back().second);
  }

  template <class T>
  T* get() {
    for (auto& [key, slot] : items_) {
      if (key == key_of<T>()) return std::any_cast<T>(&slot);
    }
    return nullptr;
  }
  template <class T>
  const T* get() const {
    return const_cast<Extensions*>(this)->get<T>();
  }

  template <class T>
  bool remove() {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key_of<T>()) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool empty() const { return items_.empty(); }

 private:
  template <class T>
  static const void* key_of() {
    static const char key = 0;
    return &key;
  }

  std::vector<std::pair<const void*, std::any>> items_;
};

}  // namespace quillbeck::http
