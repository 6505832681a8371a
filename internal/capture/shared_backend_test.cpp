#include "internal/capture/shared_backend.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/capture/test_util.h"
#include "tests/support/fake_clock.h"

namespace orv::capture {
namespace {

using namespace std::chrono_literals;

// A native side whose pictures, failures and call counts the test controls.
struct FakeNative {
  int monitors = 2;
  int opens = 0;
  int grabs = 0;
  bool failOpen = false;
  bool failGrab = false;
  bool changed = true;  // the next grab has a new picture
  int w = 8, h = 4, pitch = 40;
  uint8_t value = 1;
  std::vector<uint8_t> pixels;
};

class FakeContext final : public DupContext {
 public:
  explicit FakeContext(FakeNative* n) : n_(n) {}
  Result<bool> grab(int timeout, Mapped* out) override {
    n_->grabs++;
    if (n_->failGrab) return Fail("capture: frame acquire failed (reopen needed)");
    if (!n_->changed) return false;
    n_->changed = false;
    n_->pixels.assign(static_cast<size_t>(n_->pitch * n_->h), n_->value);
    *out = Mapped{n_->pixels.data(), n_->pitch, n_->w, n_->h};
    return true;
  }
  void release() override {}

 private:
  FakeNative* n_;
};

class FakeSource final : public DupSource {
 public:
  explicit FakeSource(FakeNative* n) : n_(n) {}
  int outputs() override { return n_->monitors; }
  std::optional<Rect> bounds(int i) override {
    if (i < 0 || i >= n_->monitors) return std::nullopt;
    return Rect{{i * 100, 0}, {i * 100 + 100, 50}};
  }
  Result<std::unique_ptr<DupContext>> open(int) override {
    n_->opens++;
    if (n_->failOpen) return Fail("capture: XShm open failed");
    return std::unique_ptr<DupContext>(std::make_unique<FakeContext>(n_));
  }

 private:
  FakeNative* n_;
};

class SharedBackendTest : public ::testing::Test {
 protected:
  SharedBackendTest() : b(std::make_unique<FakeSource>(&n), &clock) {}
  FakeNative n;
  orv::testing::FakeClock clock;
  SharedBackend b;
};

TEST_F(SharedBackendTest, BoundsAndCount) {
  EXPECT_EQ(b.count(), 2);
  EXPECT_EQ(b.bounds(1), (Rect{{100, 0}, {200, 50}}));
  EXPECT_TRUE(b.bounds(5).Empty());
  n.monitors = -1;
  EXPECT_EQ(b.count(), 0);
}

TEST_F(SharedBackendTest, ConsumersShareOneCapture) {
  auto a1 = b.grab(1, 0, 12);
  auto b1 = b.grab(2, 0, 12);
  ASSERT_TRUE(a1.has_value() && b1.has_value());
  EXPECT_EQ(n.opens, 1);
  EXPECT_EQ(n.grabs, 1);  // the second consumer came within the interval
  EXPECT_TRUE(a1->fresh && b1->fresh);
  EXPECT_TRUE(a1->bgra && b1->bgra);
  ASSERT_TRUE(a1->image && b1->image);
  EXPECT_EQ(a1->image.get(), b1->image.get());  // one picture, shared read-only
  EXPECT_EQ(a1->image->W(), 8);
  // Pitch padding is dropped and alpha made opaque.
  EXPECT_EQ(a1->image->stride, 32);
  EXPECT_EQ(a1->image->pix[3], 255);
  EXPECT_EQ(a1->image->pix[0], 1);

  clock.Advance(10ms);
  auto a2 = b.grab(1, 0, 12);
  auto b2 = b.grab(2, 0, 12);
  EXPECT_EQ(n.grabs, 2);
  EXPECT_FALSE(a2->fresh);
  EXPECT_FALSE(b2->fresh);
  ASSERT_TRUE(a2->image);

  // The desktop changes: each consumer sees it once.
  n.changed = true;
  n.value = 7;
  clock.Advance(10ms);
  auto b3 = b.grab(2, 0, 12);
  auto a3 = b.grab(1, 0, 12);
  EXPECT_TRUE(b3->fresh && a3->fresh);
  EXPECT_EQ(a3->image->pix[0], 7);
  EXPECT_EQ(b3->image->pix[0], 7);
  EXPECT_EQ(a1->image->pix[0], 1) << "a picture still held was written over";
  clock.Advance(10ms);
  EXPECT_FALSE(b.grab(1, 0, 12)->fresh);

  // A consumer that arrives late gets the current picture as new.
  auto late = b.grab(3, 0, 12);
  EXPECT_TRUE(late->fresh);
  EXPECT_EQ(late->image->pix[0], 7);
}

TEST_F(SharedBackendTest, AtMostOneAcquisitionPerInterval) {
  ASSERT_TRUE(b.grab(1, 0, 12).has_value());
  EXPECT_EQ(n.grabs, 1);
  clock.Advance(4ms);
  n.changed = true;
  auto r = b.grab(1, 0, 12);
  EXPECT_EQ(n.grabs, 1);  // the previous picture, no acquisition
  EXPECT_FALSE(r->fresh);
  clock.Advance(1ms);
  r = b.grab(1, 0, 12);
  EXPECT_EQ(n.grabs, 2);
  EXPECT_TRUE(r->fresh);
  // Another monitor has its own interval and capture.
  ASSERT_TRUE(b.grab(1, 1, 12).has_value());
  EXPECT_EQ(n.grabs, 3);
  EXPECT_EQ(n.opens, 2);
}

TEST_F(SharedBackendTest, ReleaseMakesTheNextPictureNew) {
  ASSERT_TRUE(b.grab(1, 0, 12)->fresh);
  n.changed = true;
  ASSERT_TRUE(b.grab(1, 1, 12)->fresh);
  clock.Advance(10ms);
  EXPECT_FALSE(b.grab(1, 0, 12)->fresh);
  b.release(1);
  clock.Advance(10ms);
  EXPECT_TRUE(b.grab(1, 0, 12)->fresh);
  EXPECT_TRUE(b.grab(1, 1, 12)->fresh);
  EXPECT_EQ(n.opens, 2);  // captures stay open
}

TEST_F(SharedBackendTest, FailedAcquisitionReopens) {
  ASSERT_TRUE(b.grab(1, 0, 12).has_value());
  n.failGrab = true;
  clock.Advance(10ms);
  auto r = b.grab(1, 0, 12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "capture: frame acquire failed (reopen needed)");

  // Opening fails for a while: the same error on every grab.
  n.failGrab = false;
  n.failOpen = true;
  for (int i = 0; i < 2; i++) {
    auto e = b.grab(1, 0, 12);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "capture: XShm open failed");
  }
  // Then it recovers by itself and the first picture is acquired at once.
  n.failOpen = false;
  n.changed = true;
  auto ok = b.grab(1, 0, 12);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->fresh);
  ASSERT_TRUE(ok->image);
  EXPECT_EQ(n.opens, 4);
}

TEST_F(SharedBackendTest, NoPictureYet) {
  n.changed = false;
  auto r = b.grab(1, 0, 12);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->image);
  EXPECT_TRUE(r->bgra);
  EXPECT_FALSE(r->fresh);
}

TEST_F(SharedBackendTest, NewSizeGivesNewPicture) {
  auto r = b.grab(1, 0, 12);
  ASSERT_TRUE(r.has_value());
  n.w = 16;
  n.h = 2;
  n.pitch = 64;
  n.changed = true;
  clock.Advance(10ms);
  auto r2 = b.grab(1, 0, 12);
  ASSERT_TRUE(r2.has_value() && r2->image);
  EXPECT_TRUE(r2->fresh);
  EXPECT_EQ(r2->image->W(), 16);
  EXPECT_EQ(r2->image->H(), 2);
  EXPECT_EQ(r->image->W(), 8);  // the old copy the caller holds is untouched
}

// Pictures nobody holds any more give their buffers to later pictures; one
// still held keeps its own.
TEST_F(SharedBackendTest, BuffersComeBackOnceReleased) {
  std::vector<const Image*> seen;
  std::shared_ptr<const Image> held;
  for (int i = 0; i < 12; i++) {
    n.changed = true;
    n.value = static_cast<uint8_t>(10 + i);
    clock.Advance(10ms);
    auto r = b.grab(1, 0, 12);
    ASSERT_TRUE(r.has_value() && r->image);
    EXPECT_EQ(r->image->pix[0], 10 + i);
    if (i == 2) held = r->image;
    if (std::find(seen.begin(), seen.end(), r->image.get()) == seen.end()) seen.push_back(r->image.get());
  }
  EXPECT_LE(seen.size(), 3u) << "a new buffer for every picture";
  EXPECT_EQ(held->pix[0], 12) << "the held picture was written over";
}

}  // namespace
}  // namespace orv::capture
