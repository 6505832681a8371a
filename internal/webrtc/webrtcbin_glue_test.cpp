// What the host and the loopback viewer do with a closing webrtcbin: its
// DTLS elements end on the clock's thread, and nothing is left running.
#include "internal/webrtc/webrtcbin_glue.h"

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace orv::webrtc {
namespace {

struct Watched {
  GWeakRef ref;
  explicit Watched(GstElement* e) { g_weak_ref_init(&ref, e); }
  ~Watched() { g_weak_ref_clear(&ref); }
  bool Alive() {
    gpointer p = g_weak_ref_get(&ref);
    if (p) g_object_unref(p);
    return p != nullptr;
  }
};

TEST(DtlsElements, TakenOutOfTheirBinAndLetGoOnTheClockThread) {
  InitGst();
  GstElement* outer = gst_bin_new(nullptr);
  gst_object_ref_sink(outer);
  GstElement* inner = gst_bin_new(nullptr);  // webrtcbin nests them in transport bins
  GstElement* enc = gst_element_factory_make("dtlsenc", nullptr);
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  GstElement* other = gst_element_factory_make("identity", nullptr);
  ASSERT_TRUE(enc && dec && other) << "GStreamer's dtls and core elements are needed";
  gst_bin_add_many(GST_BIN(inner), enc, dec, nullptr);
  gst_bin_add_many(GST_BIN(outer), inner, other, nullptr);
  Watched w_enc(enc), w_dec(dec), w_other(other), w_inner(inner);

  DtlsElements taken = TakeDtlsElements(outer);
  EXPECT_EQ(taken.size(), 2u);
  gst_object_unref(outer);
  EXPECT_TRUE(w_enc.Alive());
  EXPECT_TRUE(w_dec.Alive());
  EXPECT_FALSE(w_other.Alive());
  EXPECT_FALSE(w_inner.Alive());

  LetGoOnTheClockThread(std::move(taken));
  EXPECT_TRUE(testing::WaitUntil([&] { return !w_enc.Alive() && !w_dec.Alive(); }));
}

TEST(DtlsElements, ABinWithoutThemHasNone) {
  InitGst();
  GstElement* bin = gst_bin_new(nullptr);
  gst_object_ref_sink(bin);
  gst_bin_add(GST_BIN(bin), gst_element_factory_make("identity", nullptr));
  EXPECT_TRUE(TakeDtlsElements(bin).empty());
  EXPECT_TRUE(TakeDtlsElements(nullptr).empty());
  LetGoOnTheClockThread({});
  gst_object_unref(bin);
}

// An element the pipeline's own stop left running (here: its state locked,
// as a failed or late state change leaves it) is stopped one by one, so that
// letting go of the pipeline does not wait for its streaming thread.
TEST(StopPipeline, StopsWhatThePipelineLeftRunning) {
  InitGst();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline);
  GstElement* src = gst_element_factory_make("fakesrc", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);  // a streaming thread of its own
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(src && queue && sink);
  g_object_set(src, "is-live", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, queue, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(src, queue, sink, nullptr));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  gst_element_set_locked_state(queue, TRUE);

  EXPECT_EQ(StopPipeline(pipeline), 1);
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(queue, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  gst_object_unref(pipeline);  // would wait for the queue's thread forever
  EXPECT_EQ(StopPipeline(nullptr), 0);
}

// A reconfigure event that races the stop restarts sctpenc's packet task after
// its source pad went inactive (here: sent straight to the pad's handler once
// the element is stopped, as the race leaves it). The task then waits on its
// packet queue, and letting go of the element would join it forever.
TEST(StopPipeline, EndsAnSctpTaskRestartedAfterTheStop) {
  InitGst();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipeline);
  GstElement* enc = gst_element_factory_make("sctpenc", nullptr);
  ASSERT_TRUE(enc) << "GStreamer's sctp elements are needed";
  g_object_set(enc, "sctp-association-id", 4242u, nullptr);
  gst_bin_add(GST_BIN(pipeline), enc);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(StopPipeline(pipeline), 0);

  auto pad = Adopt(gst_element_get_static_pad(enc, "src"));
  ASSERT_FALSE(gst_pad_is_active(pad.get()));
  GST_PAD_EVENTFUNC(pad.get())(pad.get(), GST_OBJECT(enc), gst_event_new_reconfigure());
  ASSERT_TRUE(testing::WaitUntil([&] {
    GST_OBJECT_LOCK(pad.get());
    GstTask* t = GST_PAD_TASK(pad.get());
    bool started = t && gst_task_get_state(t) == GST_TASK_STARTED;
    GST_OBJECT_UNLOCK(pad.get());
    return started;
  }));

  EXPECT_EQ(StopPipeline(pipeline), 1);
  GST_OBJECT_LOCK(pad.get());
  EXPECT_EQ(GST_PAD_TASK(pad.get()), nullptr);
  GST_OBJECT_UNLOCK(pad.get());
  EXPECT_FALSE(gst_pad_is_active(pad.get()));
  pad.reset();
  gst_object_unref(pipeline);  // would join the task forever
}

}  // namespace
}  // namespace orv::webrtc

// GLib's allocation at load time is suppressed by its full stack only.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
