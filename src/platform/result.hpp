// Result<T>: a value or an error. Errors that reach pages are plain texts; an
// error that came from the system also keeps its errno, so that nobody has to
// guess the cause back from the wording.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace zorva {

struct Error {
  std::string text;
  int os_code = 0;  // the errno behind the text, 0 when the system gave none
};

inline Error make_error(std::string text) {
  return Error{std::move(text)};
}

namespace platform {

// The operating system's own wording for an errno value ("Permission denied").
inline std::string os_error_text(int err) {
  return std::system_category().message(err);
}

// An error in the system's own words that remembers its number.
inline Error os_error(int err) {
  return Error{os_error_text(err), err};
}

}  // namespace platform

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return failure().text; }
  // The whole error, to pass on with its number.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.text; }
  const Error& failure() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace zorva
