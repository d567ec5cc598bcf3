// The account way to the phone: wake window, command documents and camera requests, against the
// Cloud Firestore emulator on loopback.
#include "remote/remote_requests.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <random>

#include "base/log.h"
#include "cloud/firestore_codec.h"
#include "remote/jpeg_fit.h"
#include "support/firestore_emulator.h"
#include "support/remote_peers.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FirestoreEmulator;
using test::StubMonitor;
using test::TempDir;
using test::TestHub;

json str(const std::string& s) { return {{"stringValue", s}}; }
json ts(TimePoint t) { return {{"timestampValue", formatTime(t)}}; }

std::string noiseJPEG(int w, int h, int quality) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(3);
  for (auto& p : px) p = static_cast<unsigned char>(rng());
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  std::string r(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return r;
}

RemoteRequestsOptions shortTimes() {
  RemoteRequestsOptions o;
  o.Idle = 50ms;
  o.Pass = 20ms;
  o.WakeRead = 300ms;
  o.WakeReadOpen = 100ms;
  o.ImageEvery = 200ms;
  return o;
}

class RemoteRequestsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Use());
    setupLogAt(logDir_ / "hub.log");
    // The account client reads the document service's address when it is made.
    hub_ = std::make_unique<TestHub>();
    hub_->Fb.ApplyForTest(fs_.IdToken("u1"), "", 3600, "u1");
    rr_ = std::make_unique<RemoteRequests>(hub_.get(), shortTimes());
    hub_->Add("Printer-7", printer_);
    printer_->Jpeg = noiseJPEG(64, 48, 80);
  }
  void wake(TimePoint until) { fs_.Put("users/u1/meta/hubwake", {{"until", ts(until)}}); }
  void command(const std::string& id, const std::string& printer, const std::string& action, std::optional<TimePoint> at) {
    json f = {{"kind", str("hubcmd")}, {"status", str("pending")}, {"printerId", str(printer)}, {"action", str(action)}};
    if (at) f["createdAt"] = ts(*at);
    fs_.Put("users/u1/meta/" + id, f);
  }
  void camRequest(const std::string& id, const std::string& printer, TimePoint until) {
    fs_.Put("users/u1/meta/" + id, {{"kind", str("hubcam")}, {"printerId", str(printer)}, {"until", ts(until)}});
  }
  std::string field(const std::string& doc, const std::string& name) {
    json f = fs_.Fields("users/u1/meta/" + doc);
    if (f.is_null() || !f.contains(name)) return "";
    return f[name].begin().value().get<std::string>();
  }
  int writes(const std::string& match) {
    int n = 0;
    for (auto& r : fs_.Requests()) n += r["method"] == "PATCH" && r["path"].get<std::string>().find(match) != std::string::npos;
    return n;
  }

  TempDir logDir_;
  FirestoreEmulator fs_{"127.0.0.104"};
  std::unique_ptr<TestHub> hub_;
  std::unique_ptr<RemoteRequests> rr_;
  std::shared_ptr<StubMonitor> printer_ = std::make_shared<StubMonitor>("Printer-7");
};

TEST_F(RemoteRequestsTest, CommandsAreRunOnceAndAnsweredInTheirDocument) {
  TimePoint t = now();
  struct Case {
    const char* Id;
    const char* Printer;
    const char* Action;
    std::optional<TimePoint> At;
    const char* Status;
    const char* Error;
  } cases[] = {
      {"cmdA", "Printer-7", "pause", t - 5s, "done", ""},
      {"cmdB", "printer-7", "resume", t - 100s, "done", ""},
      {"cmdC", "Printer-7", "stop", t - 150s, "failed", "expired"},
      {"cmdD", "Printer-7", "stop", std::nullopt, "failed", "expired"},
      {"cmdE", "Printer-7", "explode", t, "failed", "unsupported"},
      {"cmdF", "nobody", "pause", t, "failed", "not_watched"},
  };
  for (const auto& c : cases) command(c.Id, c.Printer, c.Action, c.At);
  rr_->ProcessCommands("users/u1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    EXPECT_EQ(field(c.Id, "kind"), "hubcmd");
    EXPECT_EQ(field(c.Id, "status"), c.Status);
    EXPECT_EQ(field(c.Id, "error"), c.Error);
    EXPECT_EQ(field(c.Id, "printerId"), c.Printer);
    EXPECT_EQ(field(c.Id, "hubId"), "hub-dev-1");
    EXPECT_FALSE(field(c.Id, "doneAt").empty());
  }
  EXPECT_EQ(printer_->TakenCommands(), (std::vector<std::string>{"pause", "resume"}));
  rr_->ProcessCommands("users/u1");  // nothing pending any more
  EXPECT_EQ(printer_->TakenCommands().size(), 2u);

  hub_->Switches(false, true);
  command("cmdG", "Printer-7", "pause", now());
  rr_->ProcessCommands("users/u1");
  EXPECT_EQ(field("cmdG", "error"), "disabled");
  EXPECT_EQ(printer_->TakenCommands().size(), 2u);
}

TEST_F(RemoteRequestsTest, AResultThatCannotBeWrittenIsLoggedAndTriedAgain) {
  command("cmdW", "Printer-7", "pause", now());
  fs_.Fault(500, 1, 0, "/meta/cmdW");
  rr_->ProcessCommands("users/u1");
  EXPECT_EQ(field("cmdW", "status"), "pending");
  EXPECT_NE(test::readFile(logDir_ / "hub.log").find("Uzaktan komut sonucu yazılamadı"), std::string::npos);
  rr_->ProcessCommands("users/u1");
  EXPECT_EQ(field("cmdW", "status"), "done");
}

TEST_F(RemoteRequestsTest, NothingIsPolledOutsideAWakeWindow) {
  command("cmdX", "Printer-7", "pause", now());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rr_->Turn(), shortTimes().Idle);
  wake(now() - 1s);  // a window that has closed
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(rr_->Turn(), shortTimes().Idle);
  EXPECT_EQ(field("cmdX", "status"), "pending");
  for (auto& r : fs_.Requests()) EXPECT_EQ(r["path"].get<std::string>().find(":runQuery"), std::string::npos);

  wake(now() + 60s);
  std::this_thread::sleep_for(350ms);  // the wake document is read again only after WakeRead
  EXPECT_EQ(rr_->Turn(), shortTimes().Pass);
  EXPECT_EQ(field("cmdX", "status"), "done");

  hub_->Dev = true;
  EXPECT_EQ(rr_->Turn(), shortTimes().Idle);
}

TEST_F(RemoteRequestsTest, CameraRequestsGiveOneImagePerPrinterAndEndWithTheRequest) {
  TimePoint t = now();
  camRequest("camA", "Printer-7", t + 60s);
  camRequest("camB", "Printer-7", t + 60s);  // same printer: one image
  camRequest("camC", "nobody", t + 60s);
  rr_->ProcessCamera("users/u1");
  EXPECT_EQ(writes("hubcamimg_Printer-7"), 1);
  EXPECT_EQ(field("hubcamimg_Printer-7", "kind"), "hubcamimg");
  EXPECT_EQ(fs_.Fields("users/u1/meta/hubcamimg_Printer-7")["jpeg"]["bytesValue"], base64(printer_->Jpeg));
  EXPECT_EQ(field("hubcamimg_nobody", "error"), "not_watched");

  rr_->ProcessCamera("users/u1");  // within ImageEvery: no new image
  EXPECT_EQ(writes("hubcamimg_Printer-7"), 1);

  // Requests past their end: no image, and the images written so far are deleted.
  camRequest("camA", "Printer-7", t - 1s);
  camRequest("camB", "Printer-7", t - 1s);
  std::this_thread::sleep_for(250ms);
  rr_->ProcessCamera("users/u1");
  EXPECT_EQ(writes("hubcamimg_Printer-7"), 1);
  EXPECT_TRUE(fs_.Fields("users/u1/meta/hubcamimg_Printer-7").is_null());

  // Switched off: requests stand but get no images.
  hub_->Switches(true, false);
  camRequest("camA", "Printer-7", now() + 60s);
  rr_->ProcessCamera("users/u1");
  EXPECT_EQ(writes("hubcamimg_Printer-7"), 1);
  EXPECT_TRUE(fs_.Fields("users/u1/meta/hubcamimg_nobody").is_null());
}

TEST_F(RemoteRequestsTest, ImagesCarryTheCameraErrorAndClosingTheWindowDeletesThem) {
  printer_->Jpeg = std::string(700000, '\x11');  // over the threshold and not a JPEG
  camRequest("camA", "Printer-7", now() + 60s);
  wake(now() + 60s);
  EXPECT_EQ(rr_->Turn(), shortTimes().Pass);
  EXPECT_EQ(field("hubcamimg_Printer-7", "error"), kFrameUnreadable);
  wake(now() - 1s);
  std::this_thread::sleep_for(150ms);  // inside the window the wake document is read every 100 ms
  EXPECT_EQ(rr_->Turn(), shortTimes().Idle);
  EXPECT_TRUE(fs_.Fields("users/u1/meta/hubcamimg_Printer-7").is_null());
}

}  // namespace
}  // namespace tavlo
