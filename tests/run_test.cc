#include "run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace postwick {
namespace {

TEST(RunDeathTest, EmptyArgumentVectorIsAFatalReport) {
  char* argv[] = {nullptr};
  EXPECT_EXIT(run(0, argv), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} no program path in the argument vector\n$");
}

// The address space in use now, from /proc/self/status.
[[maybe_unused]] std::size_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string field;
  std::size_t kib = 0;
  while (status >> field) {
    if (field == "VmSize:" && status >> kib) break;
  }
  return kib * 1024;
}

// Runs under an address-space limit that leaves `room` bytes.
[[maybe_unused]] void runWithRoomLeft(std::size_t room, int argc, char** argv) {
  const rlimit limit = {addressSpaceInUse() + room, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  std::_Exit(run(argc, argv));
}

// Past the configuration, running out of memory is a delivery failure. Here
// the -t value is too big to copy: 256 MiB made before the limit, 64 MiB of
// room left after it.
TEST(RunDeathTest, RunningOutOfMemoryIsAFatalReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "postwick-run-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path directory = pattern;
  std::ofstream(directory / "postwick.ini") << "[global]\nSEND_MAIL = a@example.org\nMAIL_KEY = pw\n"
                                                "SMTP_SERVER = 127.0.0.1:1\n";
  std::string program = (directory / "postwick").string();
  std::string text(256 << 20, 'x');
  char dashT[] = "-t";
  char* argv[] = {program.data(), dashT, text.data(), nullptr};

  EXPECT_EXIT(runWithRoomLeft(64 << 20, 3, argv), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to send email: out of memory\n$");
  std::filesystem::remove_all(directory);
#endif
}

}  // namespace
}  // namespace postwick
