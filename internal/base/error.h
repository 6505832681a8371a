// Errors are values: a text built as "context: cause", plus an optional
// distinguished kind that survives wrapping and an optional HTTP status.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace orv {

// A distinguished error value. Compare kinds by address: define each one once
// as an inline constant and test with Is().
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose

  const std::string& text() const { return text_; }
  const ErrorKind* kind() const { return kind_; }
  // The HTTP status of a refused request, when the cause was one.
  std::optional<int> http_status() const { return http_status_; }

  Error& with_status(int status) {
    http_status_ = status;
    return *this;
  }

  // "context: cause"; the kind and status of the cause are kept.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.text_ = fmt::format("{}: {}", context, text_);
    return e;
  }

  bool is(const ErrorKind& kind) const { return kind_ == &kind; }

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::optional<int> http_status_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// Wraps the error of a failed result with a context; passes a value through.
template <typename T>
Result<T> Wrap(Result<T> r, std::string_view context) {
  if (!r) return std::unexpected<Error>(r.error().wrap(context));
  return r;
}

inline bool Is(const Error& e, const ErrorKind& kind) { return e.is(kind); }

}  // namespace orv

template <>
struct fmt::formatter<orv::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const orv::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};
