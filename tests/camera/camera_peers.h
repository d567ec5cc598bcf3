// Real camera peers for the camera tests (the Python servers in tools/, run as children), a
// self-signed certificate for the TLS ones, and a real H.264 decoder to check that a keyframe
// stands on its own.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run_quiet.h"
#include "support/test_support.h"

// GLib gives up its first quark table, made while the library loads, once GStreamer has made
// more quarks than it holds; that block stays allocated on purpose. Its stack, like that of
// every GStreamer object, ends in GLib (built without frame pointers), so the rule names GLib;
// camera pipelines are checked by videoPipelinesForTest() instead.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming)
  return "leak:libglib-2.0.so\n";
}

namespace tavlo::test {

// GStreamer for the tests' own decoder (the hub's streams load theirs in the video module).
inline bool testGstReady() {
  static const bool kReady = gst_init_check(nullptr, nullptr, nullptr);
  return kReady;
}

// A key and a self-signed certificate in `dir`: cert.pem, key.pem.
inline bool makeCertificate(const TempDir& dir) {
  return runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "2", "-subj", "/CN=camera"});
}

// A tool from tools/ run with Debian's Python; ready once it printed "ready".
class Peer {
 public:
  Peer(const std::string& tool, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", sourcePath("tools/" + tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<ChildProcess>(std::move(argv));
    ready_ = WaitFor("ready", std::chrono::seconds(20));
  }
  ~Peer() { Stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ready() const { return ready_; }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }
  // Times `line` occurs in the output so far.
  int Count(const std::string& line) const {
    std::string out = Output();
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size())) ++n;
    return n;
  }
  bool WaitFor(const std::string& line, std::chrono::milliseconds within, int times = 1) const {
    return waitUntil([&] { return Count(line) >= times || (proc_ && !proc_->Running()); }, within) &&
           Count(line) >= times;
  }
  void Signal(int sig) const { ::kill(proc_->Pid(), sig); }
  void Stop() {
    if (proc_) {
      ::kill(proc_->Pid(), SIGCONT);
      proc_->Stop();
    }
    proc_.reset();
  }

 private:
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

struct Decoded {
  int Width = 0;
  int Height = 0;
};

// Decodes one H.264 keyframe (Annex B) on its own with GStreamer's openh264dec. Nothing when no
// picture comes out.
inline std::optional<Decoded> decodeKeyframe(const std::string& keyframe) {
  if (!testGstReady()) return std::nullopt;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "appsrc name=in format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "openh264dec ! video/x-raw ! appsink name=out sync=false",
      &err);
  if (!pipe) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipe), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBuffer* buf = gst_buffer_new_memdup(keyframe.data(), keyframe.size());
  GST_BUFFER_PTS(buf) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(in), buf);
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::optional<Decoded> result;
  if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    GstCaps* caps = gst_sample_get_caps(s);
    Decoded d;
    if (caps && gst_caps_get_size(caps) > 0) {
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(st, "width", &d.Width);
      gst_structure_get_int(st, "height", &d.Height);
    }
    if (gst_sample_get_buffer(s) && gst_buffer_get_size(gst_sample_get_buffer(s)) > 0) result = d;
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return result;
}

// Open file descriptors of this process, to see that a stream left no socket behind.
inline int openDescriptors() {
  int n = 0;
  if (GDir* d = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (g_dir_read_name(d)) ++n;
    g_dir_close(d);
  }
  return n;
}

// What each open descriptor points at, one per line: for the message of a failed check.
inline std::string describeDescriptors() {
  std::string out;
  if (GDir* d = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(d)) {
      std::string path = std::string("/proc/self/fd/") + name;
      gchar* target = g_file_read_link(path.c_str(), nullptr);
      out += std::string(name) + " -> " + (target ? target : "?") + "\n";
      g_free(target);
    }
    g_dir_close(d);
  }
  return out;
}

}  // namespace tavlo::test
