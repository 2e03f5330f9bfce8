// A value, or the kind and text saying why there is none. For failures that
// are expected outcomes (a wrong key, a peer that refused, a file that is
// not a backup), carried as values with the text the user sees; exceptions
// stay for failures that unwind a whole command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrova {

// What kind of failure: the first three are the caller's (what it asked
// for), the last the installation's or a peer's. Thrown refusals
// (`Refusal`, core/errors.h) carry the same kinds.
enum class ErrorKind {
  BadInput,  // the request or the data offered is not acceptable
  NotFound,  // what it names is not there
  Conflict,  // it disagrees with what is stored or running
  Failure,   // something failed on the way (I/O, a peer, the system)
};

template <class T>
struct Result {
  std::optional<T> value;
  std::string error;                   // empty while there is a value
  ErrorKind kind = ErrorKind::Failure;  // meaningful only without a value

  static Result ok(T v = T{}) { return {std::move(v), {}}; }
  static Result fail(std::string e) { return {std::nullopt, std::move(e), ErrorKind::Failure}; }
  static Result fail(ErrorKind k, std::string e) { return {std::nullopt, std::move(e), k}; }
  // Another result's failure, carried over unchanged.
  template <class U>
  static Result fail(const Result<U>& failed) {
    return {std::nullopt, failed.error, failed.kind};
  }

  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  T& operator*() { return *value; }
  const T* operator->() const { return &*value; }
  T* operator->() { return &*value; }
};

// Success (truthy), or the kind and text saying what failed.
using Status = Result<std::monostate>;

}  // namespace kestrova
