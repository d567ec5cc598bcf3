// GStreamer set-up shared by the camera streams: one lazy initialisation and owning pointers.
#pragma once

#include <gst/gst.h>

#include <memory>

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

// Makes an element of a factory; the error names the factory that is missing.
Result<GstElement*> makeElement(const char* factory);

}  // namespace tavlo
