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
#include <vector>

#include "support/scoped_environment.h"

namespace postwick {
namespace {

namespace fs = std::filesystem;

// Folds success and failure into one string, so a table row can hold either outcome and a single
// EXPECT_EQ checks it. The empty path a failed lookup gives shows as "", distinct from any "error:
// ..." text.
std::string dump(const Result<std::string>& path) { return path ? *path : "error: " + path.error().message; }

// The temporary stream is closed at the end of its statement, so the content is written out before
// the mode changes. Setting the mode afterwards makes it exact whatever the umask, and lets a file
// get content and still end up with no permissions at all.
void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A fresh directory (its real path, no symbolic links on the way) as the
// working directory; the old working directory, PATH and PWD come back after.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the assertion below can end SetUp early: googletest still runs TearDown then,
    // which needs this path.
    saved_cwd_ = fs::current_path();
    // mkdtemp replaces the X's in place, so the template has to be a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "postwick-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The system reports the working directory with links resolved. If the temporary directory
    // were itself reached through a link, the paths built by in() would not match without this.
    dir_ = fs::canonical(pattern).string();
    fs::current_path(dir_);
    // Without this, tests that set no PWD would depend on the value inherited from the shell.
    unsetenv("PWD");
  }

  void TearDown() override {
    // Leaves the directory before deleting it; a test may have ended in a subdirectory, or in one
    // that is already gone.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
  }

  // Joins as plain text and cleans nothing: tests rely on "link/." and "found/" keeping their
  // endings.
  std::string in(const std::string& relative) const { return dir_ + "/" + relative; }

  std::string dir_;
  fs::path saved_cwd_;
  // Put back after every test, whatever it set.
  test::ScopedVariable path_{"PATH"};
  // Constructed before SetUp runs, so it sees PWD as it was before SetUp unsets it.
  test::ScopedVariable pwd_{"PWD"};
};

// The last element is cut off before the rest is cleaned. "/a/b/.." therefore gives "/a/b", with
// ".." taken as the program's name; cleaning first would have led to "/a". In
// "/a/b/../../../c/postwick" the first two ".." cancel b and a, and the third has no effect at the
// root, which leaves "/c".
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

// None of the named subdirectories exist, so the result has to come from the text alone: in
// "a//b/./../x/postwick" the ".." cancels b, leaving "a/x" below the working directory.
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
  // From here the system names the directory as a/real below dir_; the name "link" can reach the
  // lookup only through PWD.
  fs::current_path(in("link"));

  setenv("PWD", in("link").c_str(), 1);
  // From "link" the ".." leads to dir_ itself; from the resolved a/real it would lead to "a".
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("postwick.ini"));
  // A PWD that names another directory, or is not clean, is not used.
  setenv("PWD", dir_.c_str(), 1);
  // dir_ exists but is not the current directory, so the resolved a/real is used and its ".."
  // gives "a".
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("a/postwick.ini"));
  setenv("PWD", in("link/.").c_str(), 1);
  // "link/." does name the current directory, yet it is turned down for its form, with the same
  // fallback.
  EXPECT_EQ(dump(getConfigFilePath("../postwick")), in("a/postwick.ini"));
}

TEST_F(ConfigFiles, RemovedWorkingDirectory) {
  fs::create_directory(in("gone"));
  fs::current_path(in("gone"));
  // Linux allows removing a directory that is in use as the working directory; asking for its path
  // fails from then on. With PWD unset nothing else can supply it, so a relative program path is
  // an error, while an absolute one needs no working directory and still works.
  fs::remove(in("gone"));
  EXPECT_EQ(dump(getConfigFilePath("./postwick")), "error: getwd: no such file or directory");
  EXPECT_EQ(dump(getConfigFilePath("/opt/postwick")), "/opt/postwick.ini");
}

TEST_F(ConfigFiles, BareNameIsFoundThroughPath) {
  fs::create_directories(in("empty"));
  fs::create_directories(in("plain"));
  writeFile(in("plain/postwick"), "", fs::perms(0644));
  // A directory normally has execute bits, so a check of those bits alone would wrongly stop here.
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
    // The working directory is dir_ for the whole table, and it holds no postwick. The empty
    // element in "/nonexistent::" is therefore tried without a match and the search goes on to
    // "later".
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(dump(getConfigFilePath("postwick")), c.want);
  }

  // The same kind of PATH as in the table, but now the working directory holds an executable
  // postwick, so the empty element wins over "later".
  fs::current_path(in("found"));
  setenv("PATH", ("/nonexistent::" + in("later")).c_str(), 1);
  EXPECT_EQ(dump(getConfigFilePath("postwick")), in("found/postwick.ini"));

  // The working directory still holds an executable postwick, so the empty answer shows that an
  // unset PATH is not treated as an empty element. It is not an error either.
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
  // A dangling link counts as absent because stat follows it and finds no target. A path that goes
  // through a regular file fails for another reason than a missing entry, and is reported as an
  // error instead of "no".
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
  // Opening a directory for reading succeeds and only the read fails, so the message names another
  // step than the one for a missing file.
  EXPECT_EQ(readConfig(dir_).error().message, "BOM: read " + dir_ + ": is a directory");
}

TEST_F(ConfigFiles, ReadConfigReportsPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read any file; the end-to-end tests cover this as another user";
  // The mode is removed after writing, so opening the file is what fails. Root is not held back by
  // these bits, hence the skip above.
  writeFile(in("secret.ini"), "[global]\n", fs::perms::none);
  EXPECT_EQ(readConfig(in("secret.ini")).error().message, "open " + in("secret.ini") + ": permission denied");
}

TEST_F(ConfigFiles, ReadConfigStreamsLongLines) {
  const std::string longComment = "#" + std::string(10000, 'c') + "\n";
  const std::string longPassword(9000, 'p');
  // Besides the lengths, this covers three line endings: a carriage return before the newline is
  // not part of the value, a newline inside backquotes is kept, and the last line counts without
  // any newline.
  writeFile(in("postwick.ini"), longComment + "[global]\r\nMAIL_KEY = " + longPassword + "\r\n" + longComment +
                                    "SMTP_SERVER = `smtp.example.com:465\n`\nSEND_MAIL = me@example.com");
  const Result<Config> config = readConfig(in("postwick.ini"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->SenderEmail, "me@example.com");
  // Compared inside EXPECT_TRUE, so a failure does not print 9000 characters.
  EXPECT_TRUE(config->EmailPassword == longPassword);
  EXPECT_EQ(config->SMTPServer, "smtp.example.com:465\n");

  writeFile(in("broken.ini"), longComment + longComment + "[global]\nbroken\n" + longComment);
  EXPECT_EQ(readConfig(in("broken.ini")).error().message, "key-value delimiter not found: line 4");
}

// The keys beyond the first three: every value and every bad value of each,
// the defaults a file without them gets, and the keys that rule out each other.
TEST(ConfigKeys, ValuesDefaultsAndBadValues) {
  auto describe = [](const Result<Config>& config) -> std::string {
    if (!config) return "error: " + config.error().message;
    // Indexed by the enumerators' numeric values: the order here must follow the enum, and a
    // further enumerator needs an entry or the index runs past the end. The same holds for kTls.
    static constexpr const char* kAuth[] = {"password", "oauth2", "none"};
    static constexpr const char* kTls[] = {"by port", "starttls", "implicit"};
    // An absent MAIL_KEY and an empty one both give an empty key, so "(missing)" is added from
    // HasMailKey to tell them apart.
    return "login=" + std::string(config->loginName()) + " key=" + std::string(config->EmailPassword.view()) +
           (config->HasMailKey ? "" : "(missing)") + " command=" + config->KeyCommand +
           " auth=" + kAuth[static_cast<int>(config->Auth)] + " tls=" + kTls[static_cast<int>(config->Tls)];
  };
  // Ends inside [global], so a row's keys belong to that section until the row opens another one.
  const std::string head = "[global]\nSEND_MAIL = me@example.org\nSMTP_SERVER = mx.example:587\n";
  const std::string defaults = "login=me@example.org key=pw command= auth=password tls=by port";
  // MAIL_KEY and MAIL_KEY_COMMAND clash only when MAIL_KEY has a value; an empty one beside a
  // command is accepted. With MAIL_AUTH = none the given key is dropped but still counts as
  // present. Where two values are bad, the file's order does not matter: SMTP_TLS stands first in
  // that row, yet MAIL_AUTH is reported.
  struct Row {
    const char* label;
    std::string keys;
    std::string want;
  } rows[] = {
      {"none of the new keys", "MAIL_KEY = pw\n", defaults},
      {"each empty means its default", "MAIL_KEY = pw\nMAIL_USER =\nMAIL_AUTH =\nSMTP_TLS =\nMAIL_KEY_COMMAND =\n",
       defaults},
      {"a login name of its own", "MAIL_KEY = pw\nMAIL_USER = apikey\n",
       "login=apikey key=pw command= auth=password tls=by port"},
      {"MAIL_AUTH = password", "MAIL_KEY = pw\nMAIL_AUTH = password\n", defaults},
      {"MAIL_AUTH = oauth2", "MAIL_KEY = tok\nMAIL_AUTH = oauth2\n",
       "login=me@example.org key=tok command= auth=oauth2 tls=by port"},
      {"MAIL_AUTH = none keeps no key", "MAIL_KEY = pw\nMAIL_AUTH = none\n",
       "login=me@example.org key= command= auth=none tls=by port"},
      {"SMTP_TLS = starttls", "MAIL_KEY = pw\nSMTP_TLS = starttls\n",
       "login=me@example.org key=pw command= auth=password tls=starttls"},
      {"SMTP_TLS = implicit", "MAIL_KEY = pw\nSMTP_TLS = implicit\n",
       "login=me@example.org key=pw command= auth=password tls=implicit"},
      {"a key command", "MAIL_KEY_COMMAND = `pass show mail | head -n 1`\n",
       "login=me@example.org key=(missing) command=pass show mail | head -n 1 auth=password tls=by port"},
      {"a key command beside an empty MAIL_KEY", "MAIL_KEY =\nMAIL_KEY_COMMAND = pass show mail\n",
       "login=me@example.org key= command=pass show mail auth=password tls=by port"},
      {"no MAIL_KEY at all", "", "login=me@example.org key=(missing) command= auth=password tls=by port"},
      {"MAIL_KEY empty is still there", "MAIL_KEY =\n", "login=me@example.org key= command= auth=password tls=by port"},
      {"both keys set", "MAIL_KEY = pw\nMAIL_KEY_COMMAND = pass show mail\n",
       "error: MAIL_KEY and MAIL_KEY_COMMAND are both set; keep one of them"},
      {"a bad MAIL_AUTH", "MAIL_KEY = pw\nMAIL_AUTH = basic\n",
       "error: MAIL_AUTH \"basic\" must be password, oauth2 or none"},
      {"values are exact", "MAIL_KEY = pw\nMAIL_AUTH = OAuth2\n",
       "error: MAIL_AUTH \"OAuth2\" must be password, oauth2 or none"},
      {"a bad SMTP_TLS", "MAIL_KEY = pw\nSMTP_TLS = yes\n",
       "error: SMTP_TLS \"yes\" must be starttls or implicit, or be left out"},
      {"a bad value shown escaped", "MAIL_KEY = pw\nSMTP_TLS = `tls\x1b[2J`\n",
       "error: SMTP_TLS \"tls\\x1b[2J\" must be starttls or implicit, or be left out"},
      {"the first bad value in the table's order", "MAIL_KEY = pw\nSMTP_TLS = yes\nMAIL_AUTH = basic\n",
       "error: MAIL_AUTH \"basic\" must be password, oauth2 or none"},
      {"a new key outside global is not read", "MAIL_KEY = pw\n[other]\nMAIL_AUTH = basic\n", defaults},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(describe(parseConfig(head + row.keys)), row.want);
  }
}

// The first three keys read as they always did, references included: the new
// keys are read after them, so a reference to one behaves as before.
TEST(ConfigKeys, NewKeysLeaveReferencesOfTheFirstThreeAlone) {
  // MAIL_USER stands before any section and is found from [global] as a fallback; MAIL_AUTH is
  // referred to one line before SMTP_SERVER and two before its own definition, so references are
  // resolved after the section has been read.
  const Result<Config> config = parseConfig(
      "MAIL_USER = from-default\n[global]\nSEND_MAIL = %(MAIL_USER)s@example.org\nMAIL_KEY = %(MAIL_AUTH)s\n"
      "SMTP_SERVER = mx.example:465\nMAIL_AUTH = password\n");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->SenderEmail, "from-default@example.org");
  EXPECT_EQ(config->EmailPassword, "password");
  // The MAIL_USER outside [global] serves references only. It does not become the login name,
  // which falls back to the sender's address.
  EXPECT_EQ(config->loginName(), "from-default@example.org");
}

// The man page has an entry for every key of the table, which names each of
// the key's values.
TEST(ConfigKeys, ManPageDescribesEveryKeyAndValue) {
  std::ifstream page(std::string(POSTWICK_TEST_DATA) + "/../../doc/postwick.1");
  ASSERT_TRUE(page) << "the man page beside the tests";
  const std::string source((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  for (const ConfigKey& key : configKeys()) {
    SCOPED_TRACE(key.name);
    // The newline after the name makes the match whole: MAIL_KEY does not find the entry of
    // MAIL_KEY_COMMAND.
    const std::size_t entry = source.find("\n.It Ev " + std::string(key.name) + "\n");
    ASSERT_NE(entry, std::string::npos);
    // Searching from entry + 1 skips this entry's own heading. For the last entry find returns
    // npos, and substr cuts the huge count down to the end of the page.
    const std::string text = source.substr(entry, source.find("\n.It Ev ", entry + 1) - entry);
    // Takes the list apart at ", ": "a, b" gives "a", then "b", then ends. A key with an empty
    // list needs only its entry.
    for (std::string_view values = key.allowedValues; !values.empty();) {
      const std::size_t comma = values.find(", ");
      const std::string value(values.substr(0, comma));
      // The space before and the newline after make the value a whole word at the end of its line,
      // so a longer word that contains it does not pass.
      EXPECT_NE(text.find(" Cm " + value + "\n"), std::string::npos) << value;
      values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 2);
    }
  }
}

}  // namespace
}  // namespace postwick
