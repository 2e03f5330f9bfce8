// A value, or the text saying why there is none. For failures that are
// expected outcomes (a wrong key, a peer that refused, a file that is not a
// backup), carried as values with the text the user sees; exceptions stay
// for failures that unwind a whole command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrova {

template <class T>
struct Result {
  std::optional<T> value;
  std::string error;  // empty while there is a value

  static Result ok(T v = T{}) { return {std::move(v), {}}; }
  static Result fail(std::string e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  T& operator*() { return *value; }
  const T* operator->() const { return &*value; }
  T* operator->() { return &*value; }
};

// Success (truthy), or the text saying what failed.
using Status = Result<std::monostate>;

}  // namespace kestrova
