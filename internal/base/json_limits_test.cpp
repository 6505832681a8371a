// The bounded reader used for everything that comes from the network.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace orv {
namespace {

std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string Objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"k":)";
  return s + "null" + std::string(depth, '}');
}
std::string Mixed(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += i % 2 ? R"({"a":)" : "[1,";
  s += "0";
  for (size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

TEST(JsonLimits, NestingIsRefusedPastTheLimitByEveryReader) {
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"scalar", "42", true},
      {"arrays at the limit", Arrays(kMaxJsonDepth), true},
      {"arrays one past", Arrays(kMaxJsonDepth + 1), false},
      {"objects at the limit", Objects(kMaxJsonDepth), true},
      {"objects one past", Objects(kMaxJsonDepth + 1), false},
      {"mixed at the limit", Mixed(kMaxJsonDepth), true},
      {"mixed one past", Mixed(kMaxJsonDepth + 1), false},
      // Hundreds of thousands of levels: refused at the first level too many,
      // without recursion anywhere.
      {"arrays 300000 deep", Arrays(300000), false},
      {"objects 300000 deep", Objects(300000), false},
      {"unclosed 300000 deep", std::string(300000, '['), false},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    auto o = ParseOrderedJson(c.text);
    auto s = CheckJson(c.text);
    EXPECT_EQ(bool(j), c.ok) << c.name;
    EXPECT_EQ(bool(o), c.ok) << c.name;
    EXPECT_EQ(bool(s), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(Is(j.error(), kJsonTooDeep)) << c.name << ": " << j.error().text();
      EXPECT_TRUE(Is(o.error(), kJsonTooDeep)) << c.name;
      EXPECT_TRUE(Is(s.error(), kJsonTooDeep)) << c.name;
    } else {
      EXPECT_EQ(*ParseJson(DumpCompact(*j)), *j) << c.name;
    }
  }
  EXPECT_TRUE(ParseJson(Arrays(5), JsonLimits{5, 0}));
  EXPECT_FALSE(ParseJson(Arrays(6), JsonLimits{5, 0}));
}

TEST(JsonLimits, SizeLimitAndMalformedText) {
  const std::string text = R"({"a":"0123456789"})";
  EXPECT_TRUE(ParseJson(text, JsonLimits{kMaxJsonDepth, text.size()}));
  auto over = ParseJson(text, JsonLimits{kMaxJsonDepth, text.size() - 1});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kJsonTooLong));
  EXPECT_FALSE(CheckJson(text, JsonLimits{kMaxJsonDepth, text.size() - 1}));
  EXPECT_FALSE(ObjectMembers(text, JsonLimits{kMaxJsonDepth, text.size() - 1}));

  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "nul", "\"\\x\"", "{}}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid JSON") << bad;
    EXPECT_FALSE(CheckJson(bad)) << bad;
  }
}

TEST(JsonLimits, ObjectMembersKeepRawValues) {
  const std::string text =
      "\xEF\xBB\xBF { \"s\" : \"a \\\" ] } [ {\" , \"n\":-1.5e3,\"o\": {\"x\": [1, \"]\", {}]} ,"
      "\"a\":[ ],\"t\":true , \"z\":null,\"s\":\"again\", \"k\\u0041\": 0 } ";
  auto m = ObjectMembers(text);
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *m) got.emplace_back(r.key, std::string(r.value));
  std::vector<std::pair<std::string, std::string>> want{
      {"s", R"("a \" ] } [ {")"}, {"n", "-1.5e3"}, {"o", R"({"x": [1, "]", {}]})"}, {"a", "[ ]"},
      {"t", "true"},              {"z", "null"},   {"s", R"("again")"},               {"kA", "0"}};
  EXPECT_EQ(got, want);

  auto empty = ObjectMembers(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* not_object : {"[]", "\"x\"", "3", "{\"a\":1", "{\"a\":[" }) EXPECT_FALSE(ObjectMembers(not_object)) << not_object;
  EXPECT_FALSE(ObjectMembers("{\"a\":" + Arrays(kMaxJsonDepth) + "}"));
}

}  // namespace
}  // namespace orv
