// The DTLS elements of a stopped webrtcbin are kept past their connection's
// retransmission timers, and nothing else of the bin is.
#include "internal/webrtc/webrtcbin_glue.h"

#include <gtest/gtest.h>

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

TEST(KeepDtlsElements, TheDtlsElementsOutliveTheirBinAndNothingElseDoes) {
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

  EXPECT_EQ(KeepDtlsElementsPastTheirTimers(outer), 2);
  gst_object_unref(outer);

  EXPECT_TRUE(w_enc.Alive());
  EXPECT_TRUE(w_dec.Alive());
  EXPECT_FALSE(w_other.Alive());
  EXPECT_FALSE(w_inner.Alive());
}

TEST(KeepDtlsElements, ABinWithoutThemKeepsNothing) {
  InitGst();
  GstElement* bin = gst_bin_new(nullptr);
  gst_object_ref_sink(bin);
  gst_bin_add(GST_BIN(bin), gst_element_factory_make("identity", nullptr));
  EXPECT_EQ(KeepDtlsElementsPastTheirTimers(bin), 0);
  EXPECT_EQ(KeepDtlsElementsPastTheirTimers(nullptr), 0);
  gst_object_unref(bin);
}

}  // namespace
}  // namespace orv::webrtc
