#include "camera/rtsp_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "camera/base64.h"

namespace tavlo {

namespace {

std::string_view schemeOf(std::string_view challenge) {
  auto sp = challenge.find_first_of(" \t");
  return challenge.substr(0, sp);
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string digest(bool sha256, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  return hex(md, len);
}

// Digest parameter values go out quoted: no quote or backslash may break out of them.
bool quotable(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

std::optional<std::string> RtspAuth::Param(std::string_view challenge, std::string_view key) {
  std::string_view s = challenge.substr(std::min(challenge.size(), schemeOf(challenge).size()));
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = s.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    s.remove_prefix(eq + 1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '\\' && !s.empty()) {
          value += s.front();
          s.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto end = s.find(',');
      std::string_view v = s.substr(0, end);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      value = std::string(v);
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    if (asciiEqualFold(name, key)) return value;
  }
  return std::nullopt;
}

bool RtspAuth::Challenge(std::span<const std::string_view> headers) {
  std::optional<std::string_view> digestChallenge, basicChallenge;
  for (auto h : headers) {
    auto scheme = schemeOf(h);
    if (asciiEqualFold(scheme, "Digest") && !digestChallenge) {
      auto alg = Param(h, "algorithm").value_or("MD5");
      if (asciiEqualFold(alg, "MD5") || asciiEqualFold(alg, "MD5-sess") || asciiEqualFold(alg, "SHA-256")) digestChallenge = h;
    } else if (asciiEqualFold(scheme, "Basic") && !basicChallenge) {
      basicChallenge = h;
    }
  }
  if (digestChallenge) {
    auto nonce = Param(*digestChallenge, "nonce");
    if (!nonce || nonce->empty()) return false;
    const bool stale = asciiEqualFold(Param(*digestChallenge, "stale").value_or(""), "true");
    if (scheme_ == Scheme::kDigest && !stale) return false;
    scheme_ = Scheme::kDigest;
    realm_ = Param(*digestChallenge, "realm").value_or("");
    nonce_ = *nonce;
    opaque_ = Param(*digestChallenge, "opaque").value_or("");
    algorithm_ = Param(*digestChallenge, "algorithm").value_or("");
    // qop may list several; "auth" is the one without a body hash.
    qopAuth_ = false;
    std::string_view qop = "";
    auto q = Param(*digestChallenge, "qop");
    if (q) qop = *q;
    while (!qop.empty()) {
      auto comma = qop.find(',');
      std::string_view one = qop.substr(0, comma);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (asciiEqualFold(one, "auth")) qopAuth_ = true;
      if (comma == std::string_view::npos) break;
      qop.remove_prefix(comma + 1);
    }
    nc_ = 0;
    return quotable(realm_) && quotable(nonce_) && quotable(opaque_) && quotable(algorithm_);
  }
  if (basicChallenge) {
    if (scheme_ == Scheme::kBasic) return false;
    scheme_ = Scheme::kBasic;
    return true;
  }
  return false;
}

std::optional<std::string> RtspAuth::Header(std::string_view method, std::string_view uri) {
  if (scheme_ == Scheme::kBasic) return "Basic " + base64Encode(user_ + ":" + password_);
  if (scheme_ != Scheme::kDigest) return std::nullopt;
  const bool sha = asciiEqualFold(algorithm_, "SHA-256");
  const bool sess = asciiEqualFold(algorithm_, "MD5-sess");
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  const std::string cnonce = hex(raw, sizeof raw);
  char ncText[9];
  std::snprintf(ncText, sizeof ncText, "%08x", ++nc_);
  std::string ha1 = digest(sha, user_ + ":" + realm_ + ":" + password_);
  if (sess) ha1 = digest(sha, ha1 + ":" + nonce_ + ":" + cnonce);
  const std::string ha2 = digest(sha, std::string(method) + ":" + std::string(uri));
  const std::string response = qopAuth_ ? digest(sha, ha1 + ":" + nonce_ + ":" + ncText + ":" + cnonce + ":auth:" + ha2)
                                        : digest(sha, ha1 + ":" + nonce_ + ":" + ha2);
  std::string h = "Digest username=\"" + user_ + "\", realm=\"" + realm_ + "\", nonce=\"" + nonce_ + "\", uri=\"" +
                  std::string(uri) + "\", response=\"" + response + "\"";
  if (!algorithm_.empty()) h += ", algorithm=" + algorithm_;
  if (!opaque_.empty()) h += ", opaque=\"" + opaque_ + "\"";
  if (qopAuth_) h += std::string(", qop=auth, nc=") + ncText + ", cnonce=\"" + cnonce + "\"";
  return h;
}

}  // namespace tavlo
