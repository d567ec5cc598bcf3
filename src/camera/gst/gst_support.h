// GStreamer set-up shared by the camera streams: one lazy initialisation and owning pointers.
#pragma once

#include <gst/gst.h>

#include <memory>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/error.h"

namespace tavlo {

// Initialises GStreamer once (the first call may take a second or two while the plugins are
// scanned); later calls return at once. Call it off the io threads.
Result<> ensureGst();

struct GstUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, GstUnref>;

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// A pipeline that is brought to the NULL state before it is released, so no streaming thread
// runs any more when its callbacks' data goes.
struct PipelineDeleter {
  void operator()(GstElement* p) const;
};
using Pipeline = std::unique_ptr<GstElement, PipelineDeleter>;

// A new top-level pipeline, counted until it is finalized.
Pipeline newPipeline();
// Camera pipelines made and not yet finalized, in this process.
int livePipelinesForTest();

// GStreamer passes our callback data to its threads, and stops those threads, through GLib's own
// locks, which ThreadSanitizer cannot see (GLib is not built with it). In a TSan build these mark
// both hand-offs, so the callbacks are still checked against the rest of our code:
//   gstPublish(data)    after the last plain write to `data`, before a callback may get it;
//   GstCallbackScope    first thing in every callback given `data`;
//   gstCollect(data)    once the pipeline is in the NULL state, before `data` goes.
// Elsewhere they do nothing.
#if defined(__SANITIZE_THREAD__)
inline void gstPublish(void* data) { __tsan_release(data); }
inline void gstCollect(void* data) { __tsan_acquire(data); }
#else
inline void gstPublish(void*) {}
inline void gstCollect(void*) {}
#endif

class GstCallbackScope {
 public:
  explicit GstCallbackScope(void* data) : data_(data) { gstCollect(data_); }
  ~GstCallbackScope() { gstPublish(data_); }
  GstCallbackScope(const GstCallbackScope&) = delete;
  GstCallbackScope& operator=(const GstCallbackScope&) = delete;

 private:
  void* data_;
};

// Makes an element of a factory; the error names the factory that is missing.
Result<GstElement*> makeElement(const char* factory);

}  // namespace tavlo
