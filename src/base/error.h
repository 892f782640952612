// Errors are values. An Error is a shared, immutable text; identity is the text object,
// so fixed errors made once at start-up are recognised with Is(), never by comparing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vok {

class Error {
 public:
  // A fixed error: create once (a namespace-scope const) and compare with Is().
  static Error Fixed(std::string text) { return Error(std::move(text), 0); }
  // A one-off error with the given text.
  static Error New(std::string text) { return Error(std::move(text), 0); }
  // "context: strerror(err)" with the message in lower case, e.g. "open /x: no such file or directory".
  static Error FromErrno(int err, std::string_view context);
  // An error that carries a gRPC status code; the gRPC-web layer sends it as it is.
  static Error Status(int code, std::string text) { return Error(std::move(text), code); }

  const std::string& text() const { return *text_; }
  bool Is(const Error& fixed) const { return text_ == fixed.text_; }
  // 0 unless made with Status().
  int status_code() const { return code_; }

 private:
  Error(std::string text, int code)
      : text_(std::make_shared<const std::string>(std::move(text))), code_(code) {}
  std::shared_ptr<const std::string> text_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vok
