// The camera as the Creality monitor offers it, against the camera peer on loopback: the still
// image, video that is preferred once it worked, and Stop ending the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "camera/camera_peers.h"
#include "devices/creality/creality_monitor.h"
#include "support/recording_sink.h"

using namespace tavlo;
using namespace tavlo::test;
using namespace std::chrono_literals;

TEST(CrealityMonitorCamera, StillImageThenVideoPreferredOnceItWorked) {
  constexpr const char* kIP = "127.0.0.91";
  TempDir dir;
  Peer peer("creality_camera.py",
            {"--address", kIP, "--snapshot", "jpeg", "--answer", "base64", "--save-jpeg", dir / "sent.jpg"});
  ASSERT_TRUE(peer.Ready()) << peer.Output();

  PrinterInfo p;
  p.ID = "doc2";
  p.Name = "K1C";
  p.Kind = "creality";
  p.IP = kIP;
  CrealityOptions o;
  o.Camera.Grabber.Poll = 20ms;
  o.Camera.Grabber.IdleCheck = 50ms;
  RecordingSink sink;
  auto m = std::make_shared<CrealityMonitor>(p, &sink, o);  // not started: the camera needs no link

  auto still = m->Snapshot();
  ASSERT_TRUE(still) << still.error().Message << "\n" << peer.Output();
  EXPECT_EQ(*still, readFile(dir / "sent.jpg"));

  EXPECT_FALSE(m->PreferVideo());
  auto kf = m->VideoKeyframe();
  ASSERT_TRUE(kf) << kf.error().Message << "\n" << peer.Output();
  EXPECT_TRUE(decodeKeyframe(*kf));
  EXPECT_TRUE(m->PreferVideo());

  m->Stop();
  EXPECT_FALSE(m->VideoKeyframe());
  EXPECT_TRUE(m->PreferVideo());  // for the rest of the monitor's life
}
