#include "camera/camera_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tavlo {
namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reader {
  CURL* Easy = nullptr;
  CameraHttpAnswer* Answer = nullptr;
  size_t Max = 0;
  bool Cut = false;       // stopped at max
  bool NotOk = false;     // stopped at a status other than 200
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  long status = 0;
  curl_easy_getinfo(r->Easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    r->NotOk = true;
    return 0;
  }
  const size_t len = size * n;
  const size_t room = r->Max - r->Answer->Body.size();
  if (len >= room) {
    r->Answer->Body.append(data, room);
    r->Cut = true;
    return 0;  // ends the transfer
  }
  r->Answer->Body.append(data, len);
  return len;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

CameraHttpAnswer cameraHttp(const CameraHttpRequest& req, StreamContext* cancel) {
  curlGlobalInit();
  CameraHttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  // Shared with the cancel hook, which may run on another thread until it is forgotten.
  std::shared_ptr<CURLM> multi(curl_multi_init(), MultiDeleter());
  if (!easy || !multi) return answer;
  CURL* e = easy.get();
  Reader reader{e, &answer, req.MaxBody};
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  struct curl_slist* headers = nullptr;
  if (req.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    headers = curl_slist_append(headers, "Expect:");
  }
  if (!req.ContentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + req.ContentType).c_str());
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  uint64_t hook = 0;
  if (cancel) hook = cancel->OnEnd([multi] { curl_multi_wakeup(multi.get()); });
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      if (CURLMsg* msg = curl_multi_info_read(m, &left); msg && msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (cancel && cancel->Ended()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  if (cancel) cancel->Forget(hook);
  curl_multi_remove_handle(m, e);
  curl_slist_free_all(headers);

  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.Status);
  if (rc == CURLE_ABORTED_BY_CALLBACK) answer.Status = 0;  // cancelled: nothing counts
  if (answer.Status != 200) {
    answer.Body.clear();
  } else {
    answer.BodyOK = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reader.Cut);
  }
  return answer;
}

}  // namespace tavlo
