// A fresh directory under the system's temporary directory, removed with all
// it holds when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory (not created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace orv::testing
