#include "internal/webrtc/offer_sdp.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace orv::webrtc {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(ORV_WEBRTC_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OfferSdp, RecordedChromiumOffer) {
  std::string sdp = ReadTestdata("chromium_offer.sdp");
  ASSERT_FALSE(sdp.empty());
  auto media = ParseOfferMedia(sdp);
  ASSERT_TRUE(media) << media.error().text();
  ASSERT_EQ(media->size(), 3u);
  EXPECT_EQ((*media)[0].kind, "video");
  EXPECT_EQ((*media)[0].mid, "0");
  EXPECT_EQ((*media)[0].h264_pt, 108);  // packetization-mode=1, profile 42e01f
  EXPECT_EQ((*media)[0].opus_pt, -1);
  EXPECT_EQ((*media)[1].kind, "audio");
  EXPECT_EQ((*media)[1].mid, "1");
  EXPECT_EQ((*media)[1].opus_pt, 111);
  EXPECT_EQ((*media)[2].kind, "application");
  EXPECT_EQ((*media)[2].mid, "2");
  EXPECT_EQ((*media)[2].h264_pt, -1);
}

TEST(OfferSdp, MediaSectionsAndLineEndings) {
  struct Case {
    std::string name, sdp;
    bool ok;
    std::vector<std::pair<std::string, std::string>> kinds_mids;
  } cases[] = {
      {"lf lines", "v=0\nm=audio 9 X 111\na=mid:a\na=rtpmap:111 opus/48000/2\n", true, {{"audio", "a"}}},
      {"leading space and blank lines", "  v=0\r\n\r\n  m=video 9 X 96\r\n   a=mid:v\r\n", true, {{"video", "v"}}},
      {"first mid counts", "v=0\r\nm=video 9 X\r\na=mid:1\r\na=mid:2\r\n", true, {{"video", "1"}}},
      {"session mid is not a section's", "v=0\r\na=mid:s\r\nm=audio 9 X\r\n", true, {{"audio", ""}}},
      {"CR ends what is read of a line", "v=0\r\nm=video 9 X\ra=mid:z\r\na=mid:q\r\n", true, {{"video", "q"}}},
      {"a line runs to LF", "v=0\rm=video 9 X\r", false, {}},
      {"mid without value", "v=0\r\nm=video 9 X\r\na=mid\r\n", true, {{"video", ""}}},
      {"lines without = are skipped", "v=0\r\nmedia\r\nm=video\r\nx\r\n", true, {{"video", ""}}},
      {"no version", "m=video 9 X\r\n", false, {}},
      {"no media", "v=0\r\ns=-\r\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    auto media = ParseOfferMedia(c.sdp);
    ASSERT_EQ(bool(media), c.ok) << c.name;
    if (!media) continue;
    ASSERT_EQ(media->size(), c.kinds_mids.size()) << c.name;
    for (size_t i = 0; i < media->size(); ++i) {
      EXPECT_EQ((*media)[i].kind, c.kinds_mids[i].first) << c.name;
      EXPECT_EQ((*media)[i].mid, c.kinds_mids[i].second) << c.name;
    }
  }
}

TEST(OfferSdp, H264Choice) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* name;
    V rtpmaps, fmtps;
    int want;
  } cases[] = {
      {"constrained baseline beats baseline and high",
       {"100 H264/90000", "101 H264/90000", "102 H264/90000"},
       {"100 packetization-mode=1;profile-level-id=640c1f", "101 packetization-mode=1;profile-level-id=42001f",
        "102 packetization-mode=1;profile-level-id=42e01f"},
       102},
      {"baseline beats other profiles",
       {"100 H264/90000", "101 H264/90000"},
       {"100 packetization-mode=1;profile-level-id=4d001f", "101 profile-level-id=42001f;packetization-mode=1"},
       101},
      {"mode 0 never qualifies", {"100 H264/90000"}, {"100 packetization-mode=0;profile-level-id=42e01f"}, -1},
      {"no fmtp never qualifies", {"100 H264/90000"}, {}, -1},
      {"mode 1 without a profile ranks lowest", {"100 h264/90000"}, {"100 PACKETIZATION-MODE=1"}, 100},
      {"first of the best rank wins",
       {"100 H264/90000", "101 H264/90000"},
       {"100 packetization-mode=1;profile-level-id=42e01f", "101 packetization-mode=1;profile-level-id=42e01f"},
       100},
      {"the last fmtp of a payload type counts",
       {"100 H264/90000"},
       {"100 packetization-mode=1", "100 packetization-mode=0"},
       -1},
      {"other encodings are ignored", {"96 VP8/90000", "97 H2640/90000"}, {"96 packetization-mode=1", "97 packetization-mode=1"}, -1},
      {"white space as scanf reads it", {" 100   H264/90000"}, {" 100 packetization-mode=1"}, 100},
      {"short profile text", {"100 H264/90000"}, {"100 packetization-mode=1;profile-level-id=4"}, 100},
      {"malformed rtpmaps", {"", "x H264/90000", "100", "100 /90000", "99999999999 H264/90000"}, {"100 packetization-mode=1"}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PickH264(c.rtpmaps, c.fmtps), c.want) << c.name;

  std::vector<std::string_view> opus{"0 PCMU/8000", "111 OPUS/48000/2", "112 opus/48000/2"};
  EXPECT_EQ(PickOpus(opus), 111);
  EXPECT_EQ(PickOpus(std::vector<std::string_view>{"0 PCMU/8000"}), -1);
}

// A section of tens of thousands of attributes for one payload type is read
// in one pass and still gives the right answer.
TEST(OfferSdp, ManyAttributesOfOnePayloadType) {
  std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
  for (int i = 0; i < 40000; ++i) sdp += "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
  sdp += "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f" + std::string(200000, ';') + "\r\n";
  auto media = ParseOfferMedia(sdp);
  ASSERT_TRUE(media);
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0].h264_pt, 96);
}

TEST(OfferSdp, CandidateLines) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host", true,
       "candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host"},
      {"a=candidate:1 1 udp 1 192.0.2.1 9 typ host", true, "candidate:1 1 udp 1 192.0.2.1 9 typ host"},
      {"", true, ""},    // end of candidates
      {"a=", true, ""},  // the same, written as an attribute
      {"typ host", false, ""},
      {"candidate:1 1 udp 1 192.0.2.1 9 typ host\r\na=fingerprint:sha-256 00", false, ""},
      {"candidate:" + std::string(kMaxCandidateLine - 10, 'x'), true, "candidate:" + std::string(kMaxCandidateLine - 10, 'x')},
      {"candidate:" + std::string(kMaxCandidateLine - 9, 'x'), false, ""},
      {"candidate:" + std::string(300000, '1'), false, ""},
  };
  for (const auto& c : cases) {
    auto got = CandidateLine(c.in);
    ASSERT_EQ(bool(got), c.ok) << c.in.substr(0, 60);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Which m-line a viewer's candidate is added on, and what a host candidate
// carries to the viewer.
TEST(OfferSdp, CandidateLinesOfTheOffer) {
  const std::vector<OfferMedia> media{{"video", "v0"}, {"audio", "a1"}, {"application", "d2"}};
  struct Case {
    const char* name;
    std::optional<uint16_t> index;
    std::optional<std::string> mid;
    int want;  // -1: refused
  } cases[] = {
      {"index wins over mid", 1, "d2", 1},
      {"last index", 2, std::nullopt, 2},
      {"index past the end", 3, "v0", -1},
      {"mid alone", std::nullopt, "d2", 2},
      {"unknown mid", std::nullopt, "x", -1},
      {"empty mid is a mid", std::nullopt, "", -1},
      {"neither: the first", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ICECandidateInit init{"candidate:1 1 udp 1 192.0.2.1 9 typ host", c.mid, c.index, std::nullopt};
    auto got = CandidateMLine(media, init);
    ASSERT_EQ(bool(got), c.want >= 0) << c.name;
    if (got) {
      EXPECT_EQ(int(*got), c.want) << c.name;
    }
  }
  EXPECT_FALSE(CandidateMLine({}, ICECandidateInit{"candidate:x", std::nullopt, 0, std::nullopt}));

  auto local = LocalCandidate("candidate:2 1 udp 5 127.0.0.1 40000 typ host", 1, media, "uF");
  EXPECT_EQ(local.Candidate, "candidate:2 1 udp 5 127.0.0.1 40000 typ host");
  EXPECT_EQ(local.SDPMLineIndex, 1);
  EXPECT_EQ(local.SDPMid, "a1");
  EXPECT_EQ(local.UsernameFragment, "uF");
  // Past the offer's sections (bundled): the first section's mid; no ufrag
  // known yet: none sent.
  auto bundled = LocalCandidate("candidate:3", 7, media, "");
  EXPECT_EQ(bundled.SDPMLineIndex, 7);
  EXPECT_EQ(bundled.SDPMid, "v0");
  EXPECT_EQ(bundled.UsernameFragment, std::nullopt);
  EXPECT_EQ(LocalCandidate("candidate:4", 0, {}, "u").SDPMid, std::nullopt);
}

TEST(OfferSdp, HostDescriptionAndSamples) {
  EXPECT_EQ(IceUfrag("v=0\r\na=ice-ufrag:abCD\r\na=ice-ufrag:zz\r\n"), "abCD");
  EXPECT_EQ(IceUfrag("a=ice-ufrag:tail"), "tail");
  EXPECT_EQ(IceUfrag("v=0\r\n"), "");

  const Bytes idr{0, 0, 0, 1, 0x65, 0x88};
  const Bytes sps_then_slice{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x41, 0x9a};
  const Bytes slice{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x01};
  const Bytes truncated{0, 0, 1};
  EXPECT_TRUE(IsH264KeyFrame(idr));
  EXPECT_TRUE(IsH264KeyFrame(sps_then_slice));
  EXPECT_FALSE(IsH264KeyFrame(slice));
  EXPECT_FALSE(IsH264KeyFrame(truncated));
  EXPECT_FALSE(IsH264KeyFrame({}));
}

}  // namespace
}  // namespace orv::webrtc
