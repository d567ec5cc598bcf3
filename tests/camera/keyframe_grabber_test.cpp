// The keyframe grabber and its holder against a fake camera (an opener the test drives) and the
// test clock: freshness, the request's wait, one shared stream, errors to waiting requests,
// restarts, closing without requests, new keys and the "worked" flag; wall clock steps that
// change none of it; and requests made from coroutines, whose waits hold no thread.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/runtime.h"
#include "camera/camera_call.h"
#include "camera/keyframe_grabber.h"
#include "camera/video_grab.h"
#include "support/test_support.h"

using namespace tavlo;
using namespace std::chrono_literals;
using tavlo::test::waitUntil;

namespace {

// A camera whose pictures and failures the test makes. Every open waits for its context to end
// and returns what the context says (no error when cancelled, the offered error otherwise).
class FakeCamera {
 public:
  Opener NewOpener() {
    return [this](std::shared_ptr<StreamContext> ctx, FrameSink sink) -> boost::asio::awaitable<Result<>> {
      {
        std::lock_guard lk(mu_);
        ++opens_;
        ctx_ = ctx;
        sink_ = std::move(sink);
      }
      auto res = co_await ctx->Wait();
      {
        std::lock_guard lk(mu_);
        ++closes_;
      }
      co_return res;
    };
  }
  // An opener that fails at once, before any picture.
  static Opener Failing(std::string text) {
    return
        [text](std::shared_ptr<StreamContext>, FrameSink) -> boost::asio::awaitable<Result<>> { co_return fail(text); };
  }

  void Emit(std::string frame) {
    FrameSink sink;
    {
      std::lock_guard lk(mu_);
      sink = sink_;
    }
    sink(std::move(frame));
  }
  void FailWith(std::string text) { Context()->Fail(Error{std::move(text)}); }
  std::shared_ptr<StreamContext> Context() {
    std::lock_guard lk(mu_);
    return ctx_;
  }
  int Opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  bool WaitOpens(int n) {
    return waitUntil([&] { return Opens() >= n; }, 5s);
  }
  bool WaitCloses(int n) {
    return waitUntil([&] { return Closes() >= n; }, 5s);
  }

 private:
  std::mutex mu_;
  int opens_ = 0;
  int closes_ = 0;
  std::shared_ptr<StreamContext> ctx_;
  FrameSink sink_;
};

// Short real-time rhythms; the limits that matter run on the test clock.
GrabberOptions fastOptions() {
  GrabberOptions o;
  o.Poll = 5ms;
  o.IdleCheck = 5ms;
  return o;
}

template <class T>
bool done(std::future<T>& f, std::chrono::milliseconds within = 3s) {
  return f.wait_for(within) == std::future_status::ready;
}

template <class T>
bool stillWaiting(std::future<T>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

// Stops a holder when the scope ends, before the requests still waiting in it are joined: the
// test clock stands still, so they would otherwise wait for ever after a failed check.
struct StopOnExit {
  std::function<void()> Stop;
  ~StopOnExit() { Stop(); }
};

// A request made the way the relay makes it: from a coroutine, through awaitCameraCall.
std::future<Result<std::string>> awaitedRequest(std::function<Result<std::string>()> call) {
  namespace asio = boost::asio;
  return asio::co_spawn(asio::make_strand(Runtime::Instance().Io()), awaitCameraCall(std::move(call)),
                        asio::use_future);
}

class GrabberTest : public ::testing::Test {
 protected:
  // A request running in a thread of its own that has begun to wait (so the test may move the
  // clock knowing the request's deadline is set).
  std::future<Result<std::string>>& waitingRequest() {
    const int before = g_->WaitingForTest();
    pending_.push_back(std::async(std::launch::async, [g = g_] { return g->Keyframe(); }));
    EXPECT_TRUE(waitUntil([&] { return g_->WaitingForTest() > before; }, 5s));
    return pending_.back();
  }
  // A request that may be answered at once.
  std::future<Result<std::string>>& request() {
    pending_.push_back(std::async(std::launch::async, [g = g_] { return g->Keyframe(); }));
    return pending_.back();
  }
  // A request from a coroutine that has begun to wait.
  std::future<Result<std::string>>& awaitingRequest() {
    const int before = g_->WaitingForTest();
    pending_.push_back(awaitedRequest([g = g_] { return g->Keyframe(); }));
    EXPECT_TRUE(waitUntil([&] { return g_->WaitingForTest() > before; }, 5s));
    return pending_.back();
  }

  void TearDown() override {
    g_->Stop();
    EXPECT_TRUE(waitUntil([&] { return !g_->Running(); }, 5s));
  }

  FakeClock clock_{TimePoint{} + 1000h};
  FakeCamera cam_;
  std::deque<std::future<Result<std::string>>> pending_;  // joined after TearDown stopped g
  std::shared_ptr<KeyframeGrabber> g_ = KeyframeGrabber::Create(cam_.NewOpener(), fastOptions());
};

}  // namespace

TEST_F(GrabberTest, FirstPictureAfterThreeSecondsThenTheSameOneWhileFresh) {
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  clock_.Advance(3s);
  EXPECT_TRUE(stillWaiting(r1));
  cam_.Emit("frame-A");
  ASSERT_TRUE(done(r1));
  EXPECT_EQ(r1.get(), "frame-A");

  // Ten seconds later the same picture comes at once, from the same stream.
  clock_.Advance(10s);
  EXPECT_EQ(g_->Keyframe(), "frame-A");

  // Keep the stream wanted while the picture ages: 17 s old is still handed out...
  clock_.Advance(7s);
  EXPECT_EQ(g_->Keyframe(), "frame-A");

  // ... 25 s old is not: the request waits for a newer one, and gets it when it comes.
  clock_.Advance(8s);
  auto& r4 = waitingRequest();
  EXPECT_TRUE(stillWaiting(r4));
  clock_.Advance(2s);
  cam_.Emit("frame-B");
  ASSERT_TRUE(done(r4));
  EXPECT_EQ(r4.get(), "frame-B");
  EXPECT_EQ(cam_.Opens(), 1);
}

TEST_F(GrabberTest, StalePictureAndNothingNewForEightSecondsIsTheWaitingError) {
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  cam_.Emit("old");
  ASSERT_TRUE(done(r1));
  clock_.Advance(12s);
  ASSERT_TRUE(g_->Keyframe());  // keeps the stream wanted
  clock_.Advance(13s);          // the picture is 25 s old now

  auto& r2 = waitingRequest();
  clock_.Advance(7900ms);
  EXPECT_TRUE(stillWaiting(r2));
  clock_.Advance(200ms);
  ASSERT_TRUE(done(r2));
  auto res = r2.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message, "kamera görüntüsü bekleniyor");
  EXPECT_TRUE(isNoKeyframe(res.error()));
  EXPECT_TRUE(g_->Running());  // waiting gave up, the stream did not
}

TEST_F(GrabberTest, RequestsAtOnceShareOneStreamAndOnePicture) {
  for (int i = 0; i < 4; ++i) waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  cam_.Emit("shared");
  for (auto& r : pending_) {
    ASSERT_TRUE(done(r));
    EXPECT_EQ(r.get(), "shared");
  }
  EXPECT_EQ(cam_.Opens(), 1);
}

TEST_F(GrabberTest, FailureGoesToEveryWaitingRequestAndTheNextOneStartsAfresh) {
  auto& r1 = waitingRequest();
  auto& r2 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  clock_.Advance(1s);
  auto failedAt = std::chrono::steady_clock::now();
  cam_.FailWith("yazıcının kamerası yanıt vermiyor");
  for (auto* r : {&r1, &r2}) {
    ASSERT_TRUE(done(*r));
    auto res = r->get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message, "yazıcının kamerası yanıt vermiyor");
  }
  // At once, not at the end of the 8 s wait (the clock stands still here anyway).
  EXPECT_LT(std::chrono::steady_clock::now() - failedAt, 3s);
  EXPECT_FALSE(g_->Running());

  // The next request restarts the stream and does not see the old error.
  auto& r3 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(2));
  EXPECT_TRUE(stillWaiting(r3));
  cam_.Emit("after restart");
  ASSERT_TRUE(done(r3));
  EXPECT_EQ(r3.get(), "after restart");
}

TEST_F(GrabberTest, OpenerThatFailsAtOnceGivesItsErrorNotTheWaitingText) {
  g_ = KeyframeGrabber::Create(FakeCamera::Failing("kamera adresi geçersiz"), fastOptions());
  auto res = g_->Keyframe();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message, "kamera adresi geçersiz");
}

TEST_F(GrabberTest, ClosesAfterFifteenSecondsWithoutRequestsAndReopensWithoutError) {
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  cam_.Emit("one");
  ASSERT_TRUE(done(r1));
  clock_.Advance(15s);
  EXPECT_FALSE(waitUntil([&] { return cam_.Closes() > 0; }, 200ms));  // not past 15 s yet
  clock_.Advance(1s);
  ASSERT_TRUE(cam_.WaitCloses(1));
  EXPECT_TRUE(waitUntil([&] { return !g_->Running(); }, 2s));

  auto& r2 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(2));
  EXPECT_TRUE(stillWaiting(r2));  // a fresh stream: no old picture, no error
  cam_.Emit("two");
  ASSERT_TRUE(done(r2));
  EXPECT_EQ(r2.get(), "two");
}

TEST_F(GrabberTest, StopEndsTheStreamAndTheWaitingRequestsAtOnce) {
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  g_->Stop();
  ASSERT_TRUE(done(r1, 1s));
  EXPECT_FALSE(r1.get());
  ASSERT_TRUE(cam_.WaitCloses(1));
  auto later = g_->Keyframe();
  EXPECT_FALSE(later);
  EXPECT_EQ(cam_.Opens(), 1);
}

TEST_F(GrabberTest, PictureOfAClosedStreamIsIgnored) {
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  cam_.Emit("first");
  ASSERT_TRUE(done(r1));
  auto oldCtx = cam_.Context();
  clock_.Advance(16s);
  ASSERT_TRUE(cam_.WaitCloses(1));
  cam_.Emit("late");  // the old stream's sink, after its close
  auto& r2 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(2));
  EXPECT_TRUE(stillWaiting(r2));
  cam_.Emit("new");
  ASSERT_TRUE(done(r2));
  EXPECT_EQ(r2.get(), "new");
}

TEST_F(GrabberTest, WallClockStepsChangeNoWaitOrAge) {
  // Set back ten minutes while a request waits: it still gives up 8 s later.
  auto& r1 = waitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  clock_.Set(now() - 10min);
  clock_.Advance(8100ms);
  ASSERT_TRUE(done(r1)) << "the request waits for the wall clock";
  auto res = r1.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(isNoKeyframe(res.error()));

  // Set forward ten minutes just after a picture came: the picture is still fresh...
  cam_.Emit("A");
  clock_.Set(now() + 10min);
  auto& r2 = request();
  ASSERT_TRUE(done(r2)) << "a picture of a moment ago counts as stale";
  EXPECT_EQ(r2.get(), "A");
  // ... and the stream is wanted: its last request was a moment ago.
  EXPECT_FALSE(waitUntil([&] { return cam_.Closes() > 0; }, 300ms)) << "closed for lack of requests";

  // Set back: the stream still closes 15 s after the last request, not ten minutes later.
  clock_.Set(now() - 20min);
  clock_.Advance(14s);
  EXPECT_FALSE(waitUntil([&] { return cam_.Closes() > 0; }, 200ms));
  clock_.Advance(2s);
  EXPECT_TRUE(cam_.WaitCloses(1));
}

TEST_F(GrabberTest, AwaitedRequestsShareTheStreamItsPictureAndItsError) {
  auto& r1 = awaitingRequest();
  auto& r2 = awaitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(1));
  cam_.Emit("shared");
  for (auto* r : {&r1, &r2}) {
    ASSERT_TRUE(done(*r));
    EXPECT_EQ(r->get(), "shared");
  }
  // A failure goes to the requests waiting then, at once; it does not start a new stream.
  clock_.Advance(12s);
  EXPECT_EQ(g_->Keyframe(), "shared");  // keeps the stream wanted
  clock_.Advance(12s);                  // the picture is stale now
  auto& r3 = awaitingRequest();
  cam_.FailWith("kamera bağlantısı koptu");
  ASSERT_TRUE(done(r3));
  auto res = r3.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message, "kamera bağlantısı koptu");
  EXPECT_EQ(cam_.Opens(), 1);

  // The wait ends at the deadline of the request's first ask, on the monotonic clock.
  auto& r4 = awaitingRequest();
  ASSERT_TRUE(cam_.WaitOpens(2));
  clock_.Set(now() - 1h);
  clock_.Advance(7900ms);
  EXPECT_TRUE(stillWaiting(r4));
  clock_.Advance(200ms);
  ASSERT_TRUE(done(r4));
  res = r4.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(isNoKeyframe(res.error()));
}

TEST(CameraCall, WaitsForPicturesHoldNoThread) {
  // Twenty requests wait at once, each on a stream that has no picture yet: the camera pool
  // (four threads) stays free for the cameras' own blocking steps meanwhile.
  GrabberOptions opt = fastOptions();
  opt.Wait = 60s;
  std::vector<std::unique_ptr<FakeCamera>> cams;
  std::vector<std::shared_ptr<KeyframeGrabber>> grabbers;
  std::vector<std::future<Result<std::string>>> requests;
  for (int i = 0; i < 20; ++i) {
    cams.push_back(std::make_unique<FakeCamera>());
    grabbers.push_back(KeyframeGrabber::Create(cams.back()->NewOpener(), opt));
    requests.push_back(awaitedRequest([g = grabbers.back()] { return g->Keyframe(); }));
  }
  StopOnExit guard{[&] {
    for (auto& g : grabbers) g->Stop();
    for (auto& c : cams) EXPECT_TRUE(c->WaitCloses(c->Opens()));  // before the cameras go
  }};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(cams[i]->WaitOpens(1)) << i;
    ASSERT_TRUE(waitUntil([&] { return grabbers[i]->WaitingForTest() == 1; }, 5s)) << i;
  }
  std::promise<void> ran;
  boost::asio::post(Runtime::Instance().CameraPool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the waits hold the camera pool";
  for (int i = 0; i < 20; ++i) cams[i]->Emit("frame " + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(done(requests[i], 5s)) << i;
    EXPECT_EQ(requests[i].get(), "frame " + std::to_string(i));
  }
}

TEST(CameraCall, SlowPictureCallsDoNotHoldUpTheCamerasSteps) {
  // Eight still-image calls to cameras that take seconds to answer (an HTTP picture from a camera
  // on bad Wi-Fi): the cameras' own steps (pipeline start and stop, a WebRTC offer) still run.
  std::atomic<bool> release{false};
  std::vector<std::future<Result<std::string>>> requests;
  for (int i = 0; i < 8; ++i) {
    requests.push_back(awaitedRequest([&release]() -> Result<std::string> {
      waitUntil([&] { return release.load(); }, 20s);
      return std::string("late picture");
    }));
  }
  std::this_thread::sleep_for(300ms);  // every call has begun
  std::promise<void> ran;
  boost::asio::post(Runtime::Instance().CameraPool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "slow picture calls hold the camera pool";
  release = true;
  for (auto& r : requests) {
    ASSERT_TRUE(done(r, 10s));
    EXPECT_EQ(r.get(), "late picture");
  }
}

TEST(VideoGrab, NewKeyNewGrabberAndWorkedStaysTrue) {
  FakeClock clock(TimePoint{} + 1000h);
  FakeCamera first, second;
  VideoGrab holder(fastOptions());
  std::future<Result<std::string>> r1, r2;
  StopOnExit guard{[&] { holder.Stop(); }};
  EXPECT_FALSE(holder.Worked());

  r1 = std::async(std::launch::async, [&] { return holder.Keyframe("rtsps://a|code", first.NewOpener()); });
  ASSERT_TRUE(first.WaitOpens(1));
  first.Emit("from a");
  ASSERT_EQ(r1.get(), "from a");
  EXPECT_TRUE(holder.Worked());

  // The same key keeps the grabber (the opener given now is not used).
  auto same = holder.Keyframe("rtsps://a|code", second.NewOpener());
  EXPECT_EQ(same, "from a");
  EXPECT_EQ(second.Opens(), 0);

  // A new key makes a new grabber; the old stream is left to close by itself.
  r2 = std::async(std::launch::async, [&] { return holder.Keyframe("rtsps://b|code", second.NewOpener()); });
  ASSERT_TRUE(second.WaitOpens(1));
  second.FailWith("kameraya ulaşılamadı");
  auto res = r2.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message, "kameraya ulaşılamadı");
  EXPECT_TRUE(holder.Worked());
  EXPECT_EQ(first.Closes(), 0);
  clock.Advance(16s);
  EXPECT_TRUE(first.WaitCloses(1));
}

TEST(VideoGrab, StopEndsEveryStreamItStarted) {
  FakeClock clock(TimePoint{} + 1000h);
  FakeCamera a, b;
  auto holder = std::make_unique<VideoGrab>(fastOptions());
  std::future<Result<std::string>> ra, rb;
  StopOnExit guard{[&] { holder->Stop(); }};
  ra = std::async(std::launch::async, [&] { return holder->Keyframe("a", a.NewOpener()); });
  ASSERT_TRUE(a.WaitOpens(1));
  a.Emit("a");
  ASSERT_TRUE(ra.get());
  rb = std::async(std::launch::async, [&] { return holder->Keyframe("b", b.NewOpener()); });
  ASSERT_TRUE(b.WaitOpens(1));
  holder->Stop();
  EXPECT_TRUE(a.WaitCloses(1));
  EXPECT_TRUE(b.WaitCloses(1));
  EXPECT_FALSE(rb.get());
  EXPECT_FALSE(holder->Keyframe("a", a.NewOpener()));
  EXPECT_EQ(a.Opens(), 1);
}
