#pragma once

#include <filesystem>
#include <string>

namespace TalvoTest {

// A fresh directory under $TMPDIR (else /tmp), unique to this object, removed with everything
// in it when the object goes away (read-only entries included).
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix = "talvo-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for test fixtures; they throw std::runtime_error on failure.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace TalvoTest
