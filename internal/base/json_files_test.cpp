#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "tests/support/private_access.h"

namespace orv {
namespace {

TEST(Json, FoldedKeysAndTypedReads) {
  auto j = ParseJson(R"({"FPS": 10, "fps_x": 1, "Name": "a", "name": "b", "flag": true, "n": "7"})");
  ASSERT_TRUE(j);
  ASSERT_NE(FindKeyFold(*j, "fps"), nullptr);
  EXPECT_EQ(*FindKeyFold(*j, "fps"), 10);
  EXPECT_EQ(*FindKeyFold(*j, "name"), "b");  // exact match first
  EXPECT_EQ(FindKeyFold(*j, "missing"), nullptr);
  EXPECT_EQ(GetBool(*j, "flag"), true);
  EXPECT_EQ(GetInt(*j, "n"), std::nullopt);  // a string is not a number
  EXPECT_FALSE(ParseJson("{").has_value());
}

TEST(Json, IndentedOutputKeepsOrderAndHasNoFinalNewline) {
  OrderedJson o;
  o["server"] = "https://x";
  o["id"] = "123";
  SetIfNotEmpty(o, "name", "");
  EXPECT_EQ(DumpIndented(o), "{\n  \"server\": \"https://x\",\n  \"id\": \"123\"\n}");
  Json sorted;
  sorted["b"] = 1;
  sorted["a"] = "日本語";
  EXPECT_EQ(DumpIndented(sorted), "{\n  \"a\": \"日本語\",\n  \"b\": 1\n}");
}

TEST(Files, AtomicWriteReplacesWithOwnerOnlyMode) {
  auto dir = std::filesystem::temp_directory_path() / ("orv-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(files::MakeDirs((dir / "a/b").string(), 0700));
  std::string path = (dir / "a/b/agent.json").string();

  auto missing = files::ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), files::kNotExist));

  ASSERT_TRUE(files::WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(files::WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*files::ReadFile(path), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
#ifdef _WIN32
  auto sddl = files::PrivateSddl();
  ASSERT_TRUE(sddl);
  EXPECT_TRUE(testing::SddlAdmitsOnlyOwnerAndAdmins(*sddl)) << *sddl;
  if (!testing::UnderWine()) {
    EXPECT_TRUE(testing::AdmitsOnlyOwnerAndAdmins(path));
    EXPECT_TRUE(testing::AdmitsOnlyOwnerAndAdmins((dir / "a/b").string()));
  }
#else
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  std::filesystem::remove_all(dir);
}

TEST(Files, AtomicWriteNeverLeavesAPartFile) {
  auto dir = std::filesystem::temp_directory_path() / ("orv-files-part-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(files::MakeDirs(dir.string(), 0700));
  const std::string path = (dir / "state.json").string();
  ASSERT_TRUE(files::WriteFileAtomic(path, "old", 0600));

  // A ".tmp" left by a crash, longer and readable by all, is replaced whole.
  ASSERT_TRUE(files::WriteFile(path + ".tmp", std::string(100, 'x'), 0644));
  ASSERT_TRUE(files::WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*files::ReadFile(path), "new");
#ifdef _WIN32
  if (!testing::UnderWine()) {
    EXPECT_TRUE(testing::AdmitsOnlyOwnerAndAdmins(path));
  }
#else
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // A write that cannot be made (here a directory where the ".tmp" file goes)
  // fails and leaves the file as it was.
  ASSERT_TRUE(files::MakeDirs(path + ".tmp", 0700));
  EXPECT_FALSE(files::WriteFileAtomic(path, "newer", 0600));
  EXPECT_EQ(*files::ReadFile(path), "new");
  // So does a file whose directory is missing.
  EXPECT_FALSE(files::WriteFileAtomic((dir / "missing" / "state.json").string(), "x", 0600));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv
