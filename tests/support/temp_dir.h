// A fresh directory under /tmp for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvane::testing {

class TempDir {
 public:
  // Creates /tmp/korvane-test-XXXXXX; throws std::system_error if that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, nothing created. Short enough for a Unix-domain socket path.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testing
