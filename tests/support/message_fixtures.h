// Test fixtures for message composition: a MessageEnvironment whose clock,
// pid, host name and random bytes are fixed, a guard that sets the TZ variable
// for the local-time Date header, and a scratch directory for files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "message.h"
#include "support/scoped_environment.h"

namespace postwick::test {

// 2023-11-14 22:13:20.123456789 UTC, pid 4242, host "mail.example.org", and
// random bytes 00 01 02 ... counting on from one draw to the next, so the
// Message-Id takes 00..07 and a boundary the next 30 bytes.
inline MessageEnvironment fixedEnvironment() {
  auto counter = std::make_shared<unsigned char>(0);
  MessageEnvironment environment;
  environment.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                 std::chrono::nanoseconds(123456789));
  };
  environment.processId = [] { return 4242L; };
  environment.hostName = [] { return std::string("mail.example.org"); };
  environment.randomBytes = [counter](std::span<unsigned char> out) {
    for (unsigned char& byte : out) byte = (*counter)++;
    return Status{};
  };
  return environment;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the guard goes.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "postwick-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `name` (which may hold sub-directories) and
  // returns its path.
  std::string write(const std::string& name, std::string_view content) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace postwick::test
