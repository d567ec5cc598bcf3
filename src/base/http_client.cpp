#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavlo {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  HttpResponse* Resp;
  size_t Max;
};

size_t onData(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->Max - sink->Resp->Body.size();
  if (len > room) {
    sink->Resp->Body.append(ptr, room);
    sink->Resp->Truncated = true;
    return 0;  // stops the transfer
  }
  sink->Resp->Body.append(ptr, len);
  return len;
}

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("curl başlatılamadı");
  CURL* c = h.get();
  HttpResponse resp;
  Sink sink{&resp, req.MaxBody};
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  if (req.Method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PATCH" || req.Method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.Headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(hdrs);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.Truncated)) {
    return fail(curl_easy_strerror(rc), static_cast<int>(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

std::string urlEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace tavlo
