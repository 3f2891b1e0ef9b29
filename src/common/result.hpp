// Failures travel as values: a Result holds either a value or an Error with its text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kwol {

struct Error {
  std::string text;
  int code = 0;  // the errno behind it, when there is one
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A Result without a value: success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The system's message for errnum with its first letter in lower case
// ("no such file or directory"), the form every error text of the daemon uses.
std::string systemMessage(int errnum);

// "<operation> <path>: <system message>", as in "open /x: no such file or directory".
Error systemError(std::string_view operation, std::string_view path, int errnum);

}  // namespace kwol
