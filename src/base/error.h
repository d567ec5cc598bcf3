// Error values returned beside results; nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavlo {

struct Error {
  std::string Message;  // user-facing text where it reaches the user
  int Code = 0;         // HTTP status or another number the caller may test; 0 when none
};

// Error::Code of a sign-in failure whose message is the sentence to show the user (an "AuthError").
inline constexpr int kAuthError = -1001;

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected(Error{std::move(message), code});
}

}  // namespace tavlo
