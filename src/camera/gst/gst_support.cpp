#include "camera/gst/gst_support.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tavlo {

Result<> ensureGst() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = err ? err->message : "GStreamer başlatılamadı";
      if (err) g_error_free(err);
    }
  });
  if (!failure.empty()) return fail(failure);
  return {};
}

void PipelineDeleter::operator()(GstElement* p) const {
  if (!p) return;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

namespace {
std::atomic<int> g_livePipelines{0};
}  // namespace

Pipeline newPipeline() {
  GstElement* p = gst_pipeline_new(nullptr);
  gst_object_ref_sink(p);
  g_livePipelines.fetch_add(1);
  g_object_weak_ref(G_OBJECT(p), [](gpointer, GObject*) { g_livePipelines.fetch_sub(1); }, nullptr);
  return Pipeline(p);
}

int livePipelinesForTest() { return g_livePipelines.load(); }

Result<GstElement*> makeElement(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) return fail(std::string("GStreamer öğesi yok: ") + factory);
  return e;
}

}  // namespace tavlo
