// The start of a small system file, read as the confinement and the TLS
// configuration check read one.
#include "file_descriptor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace postwick {
namespace {

namespace fs = std::filesystem;

class ReadFileStartTest : public ::testing::Test {
 protected:
  ReadFileStartTest() {
    char pattern[] = "/tmp/postwick-read-XXXXXX";
    directory_ = ::mkdtemp(pattern);
  }
  ~ReadFileStartTest() override { fs::remove_all(directory_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = directory_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path directory_;
};

TEST_F(ReadFileStartTest, ReadsWholeFilesAndStopsNearTheLimit) {
  const std::string small = "hosts: files dns\n";
  const std::string exact(12332, 'c');  // one read of its size and one that finds the end
  const std::string large(3 << 20, 'x');
  EXPECT_EQ(readFileStart(write("small", small).c_str(), 1 << 16), small);
  EXPECT_EQ(readFileStart(write("exact", exact).c_str(), 1 << 20), exact);
  EXPECT_EQ(readFileStart(write("empty", "").c_str(), 1 << 16), "");
  EXPECT_EQ(readFileStart(write("large", large).c_str(), 1 << 20), large.substr(0, 1 << 20));
  EXPECT_EQ(readFileStart((directory_ / "missing").c_str(), 1 << 16), "");
  // A limit below one piece keeps the piece that crosses it.
  EXPECT_EQ(readFileStart(write("pieces", large).c_str(), 100), large.substr(0, 4096));
}

TEST_F(ReadFileStartTest, ReadsAFileWhoseSizeTheKernelDoesNotTell) {
  // /proc files report size 0 and still have content.
  const std::string status = readFileStart("/proc/self/status", 1 << 16);
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 40);
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

}  // namespace
}  // namespace postwick
