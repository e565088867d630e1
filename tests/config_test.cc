// Locating postwick.ini (lexical cleaning, the working directory, the PATH
// lookup of a bare program name) and loading it from disk.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_environment.h"

namespace postwick {
namespace {

namespace fs = std::filesystem;

std::string dump(const Result<std::string>& path) { return path ? *path : "error: " + path.error().message; }

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A fresh directory (its real path, no symbolic links on the way) as the
// working directory; the old working directory, PATH and PWD come back after.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "postwick-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
    fs::current_path(dir_);
    unsetenv("PWD");
  }

  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }

  std::string in(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string dir_;
  fs::path saved_cwd_;
  // Put back after every test, whatever it set.
  test::ScopedVariable path_{"PATH"};
  test::ScopedVariable pwd_{"PWD"};
};

TEST(ConfigFilePath, AbsoluteProgramPathsAreCleaned) {
  const struct {
    const char* programPath;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/postwick", "/usr/local/bin/postwick.ini"},
      {"/postwick", "/postwick.ini"},
      {"//usr//bin/./postwick", "/usr/bin/postwick.ini"},
      {"/a/b/../../../c/postwick", "/c/postwick.ini"},
      {"/a/b/", "/a/b/postwick.ini"},
      {"/a/b/..", "/a/b/postwick.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programPath);
    EXPECT_EQ(dump(getConfigFilePath(c.programPath)), c.want);
  }
}

TEST_F(ConfigFiles, RelativeProgramPathsJoinTheWorkingDirectory) {
  const std::string parent = fs::path(dir_).parent_path().string();
  const struct {
    const char* programPath;
    std::string want;
  } cases[] = {
      {"./postwick", in("postwick.ini")},
      {"bin/postwick", in("bin/postwick.ini")},
      {"a//b/./../x/postwick", in("a/x/postwick.ini")},
      {"../postwick", parent + "/postwick.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programPath);
    EXPECT_EQ(dump(getConfigFilePath(c.programPath)), c.want);
  }
}

TEST_F(ConfigFiles, WorkingDirectoryKeepsTheSymbolicLinksAsTyped) {
  fs::create_directories(in("a/real"));
  fs::create_directory_symlink("a/real", in("link"));
  fs::current_path(in("link"));

  setenv("PWD", in("link").c_str(), 1);
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("postwick.ini"));
  // A PWD that names another directory, or is not clean, is not used.
  setenv("PWD", dir_.c_str(), 1);
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("a/postwick.ini"));
  setenv("PWD", in("link/.").c_str(), 1);
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("a/postwick.ini"));
}

TEST_F(ConfigFiles, RemovedWorkingDirectory) {
  fs::create_directory(in("gone"));
  fs::current_path(in("gone"));
  fs::remove(in("gone"));
  EXPECT_EQ(dump(getConfigFilePath("./postwick")), "error: getwd: no such file or directory");
  EXPECT_EQ(dump(getConfigFilePath("/opt/postwick")), "/opt/postwick.ini");
}

TEST_F(ConfigFiles, BareNameIsFoundThroughPath) {
  fs::create_directories(in("empty"));
  fs::create_directories(in("plain"));
  writeFile(in("plain/postwick"), "", fs::perms(0644));
  fs::create_directories(in("dir/postwick"));
  fs::create_directories(in("found"));
  writeFile(in("found/postwick"), "", fs::perms(0755));
  fs::create_directories(in("later"));
  writeFile(in("later/postwick"), "", fs::perms(0755));
  fs::create_directories(in("linked"));
  fs::create_symlink(in("found/postwick"), in("linked/postwick"));

  const struct {
    const char* label;
    std::string path;
    std::string want;
  } cases[] = {
      {"first directory with an executable file", in("empty") + ":" + in("plain") + ":" + in("dir") + ":" +
                                                      in("found/") + ":" + in("later"),
       in("found/postwick.ini")},
      {"the link's directory, not its target's", in("missing") + ":" + in("linked") + ":" + in("found"),
       in("linked/postwick.ini")},
      {"relative elements are made absolute", "found/../later", in("later/postwick.ini")},
      {"an empty element is the working directory", "/nonexistent::" + in("later"), in("later/postwick.ini")},
      {"no directory holds it", in("empty") + ":" + in("plain"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(dump(getConfigFilePath("postwick")), c.want);
  }

  fs::current_path(in("found"));
  setenv("PATH", ("/nonexistent::" + in("later")).c_str(), 1);
  EXPECT_EQ(dump(getConfigFilePath("postwick")), in("found/postwick.ini"));

  unsetenv("PATH");
  EXPECT_EQ(dump(getConfigFilePath("postwick")), "");
  // The empty answer sends the run to the system file.
  const Result<bool> exists = PathExists("");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(ConfigFiles, PathExists) {
  writeFile(in("file"), "");
  fs::create_symlink(in("nowhere"), in("dangling"));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {in("file"), "yes"},
      {dir_, "yes"},
      {in("missing"), "no"},
      {in("dangling"), "no"},
      {in("file/x"), "error: stat " + in("file/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<bool> exists = PathExists(c.path);
    EXPECT_EQ(exists ? (*exists ? "yes" : "no") : "error: " + exists.error().message, c.want);
  }
}

TEST_F(ConfigFiles, ReadConfigReportsSystemErrors) {
  EXPECT_EQ(readConfig(in("missing.ini")).error().message, "open " + in("missing.ini") + ": no such file or directory");
  EXPECT_EQ(readConfig(dir_).error().message, "BOM: read " + dir_ + ": is a directory");
}

TEST_F(ConfigFiles, ReadConfigReportsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read any file; the end-to-end tests cover this as another user";
  writeFile(in("secret.ini"), "[global]\n", fs::perms::none);
  EXPECT_EQ(readConfig(in("secret.ini")).error().message, "open " + in("secret.ini") + ": permission denied");
}

TEST_F(ConfigFiles, ReadConfigStreamsLongLines) {
  const std::string longComment = "#" + std::string(10000, 'c') + "\n";
  const std::string longPassword(9000, 'p');
  writeFile(in("postwick.ini"), longComment + "[global]\r\nMAIL_KEY = " + longPassword + "\r\n" + longComment +
                                    "SMTP_SERVER = `smtp.example.com:465\n`\nSEND_MAIL = me@example.com");
  const Result<Config> config = readConfig(in("postwick.ini"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->SenderEmail, "me@example.com");
  EXPECT_TRUE(config->EmailPassword == longPassword);
  EXPECT_EQ(config->SMTPServer, "smtp.example.com:465\n");

  writeFile(in("broken.ini"), longComment + longComment + "[global]\nbroken\n" + longComment);
  EXPECT_EQ(readConfig(in("broken.ini")).error().message, "key-value delimiter not found: line 4");
}

}  // namespace
}  // namespace postwick
