// Blocking HTTP(S) client over libcurl, for REST calls (account, pairing, update, still images).
// Certificate checks are always on for https. Call it off the io_context threads (see
// base/runtime.h: co_await blocking(...)). Thread-safe: each call uses its own handle.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavlo {

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::milliseconds Timeout{30000};  // the whole request, connection included
  size_t MaxBody = 1 << 20;                  // the answer is cut here and marked truncated
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
  bool Truncated = false;  // the answer was longer than MaxBody
};

// An error means no HTTP answer arrived (no connection, time-out, TLS failure); its code is
// the libcurl error number. Any HTTP status is a success here.
Result<HttpResponse> httpDo(const HttpRequest& req);

// Percent-encodes one URL path segment or query value (everything but unreserved characters).
std::string urlEscape(const std::string& s);

}  // namespace tavlo
