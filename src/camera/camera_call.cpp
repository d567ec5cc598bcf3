#include "camera/camera_call.h"

#include "base/runtime.h"
#include "camera/keyframe_grabber.h"

namespace tavlo {

namespace {

thread_local CameraRequest* g_request = nullptr;

class RequestScope {
 public:
  explicit RequestScope(CameraRequest* r) { g_request = r; }
  ~RequestScope() { g_request = nullptr; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
};

}  // namespace

CameraRequest* currentCameraRequest() { return g_request; }

boost::asio::awaitable<Result<std::string>> awaitCameraCall(std::function<Result<std::string>()> call,
                                                            AsyncEvent* cancel) {
  CameraRequest req;
  CameraRequest* r = &req;
  const std::function<Result<std::string>()>* fn = &call;
  for (;;) {
    r->Deferred = false;
    // (Plain pointers only in the lambda: GCC 12 may destroy a temporary of a co_await twice.)
    Result<std::string> res = co_await blocking(Runtime::Instance().PicturePool(), [r, fn] {
      RequestScope scope(r);
      return (*fn)();
    });
    if (!r->Deferred || (cancel && cancel->IsSet())) co_return res;
    co_await r->Waiting->AwaitAnswer(*r->Deadline, cancel);
  }
}

}  // namespace tavlo
