/*
 * Derives a key from a password and a random salt, packs salt then key into one text value, and
 * later checks a candidate by repeating the derivation with the salt taken from that text.
 * Changing a size or the iteration count makes every value stored before fail to verify.
 */
#include "panel/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace tavlo {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

bool derive(const std::string& password, const unsigned char* salt, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltBytes,
                           kPasswordIterations, EVP_sha256(), kKeyBytes, out) == 1;
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashPassword(const std::string& password) {
  unsigned char buf[kSaltBytes + kKeyBytes];
  if (RAND_bytes(buf, kSaltBytes) != 1) return "";
  if (!derive(password, buf, buf + kSaltBytes)) return "";
  // 48 bytes give 4 * (50 / 3) = 64 characters, plus one for the NUL EVP_EncodeBlock appends.
  unsigned char text[4 * ((sizeof buf + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, buf, sizeof buf);
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

bool verifyPassword(const std::string& password, const std::string& stored) {
  // 48 bytes are exactly 64 base64 characters without padding; anything else cannot be ours.
  if (stored.size() != 64) return false;
  unsigned char raw[48 + 3];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(stored.data()), 64);
  // EVP_DecodeBlock counts padding as zero bytes, so n is 48 even for padded text; the '=' test
  // rejects that.
  if (n != 48 || stored.back() == '=') return false;
  unsigned char key[kKeyBytes];
  if (!derive(password, raw, key)) return false;
  return CRYPTO_memcmp(key, raw + kSaltBytes, kKeyBytes) == 0;
}

}  // namespace tavlo
