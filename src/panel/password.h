// Panel password hashing: PBKDF2-HMAC-SHA-256, 300,000 iterations, 16-byte random salt, 32-byte
// key; stored as standard base64 (with padding) of salt followed by key. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

inline constexpr int kPasswordIterations = 300000;

// "" only when the random source fails.
std::string hashPassword(const std::string& password);
// False for anything that is not a 48-byte stored value; the key comparison is constant-time.
bool verifyPassword(const std::string& password, const std::string& stored);

// Equal length and equal bytes, every byte looked at.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavlo
