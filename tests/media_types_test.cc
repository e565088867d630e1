/*
 * Checks how the table from file extensions to media types is put together from built-in rows,
 * glob files and mime.types files, and how a lookup treats letter case. Each test builds a table
 * from two lists of paths, glob files first and mime.types files second, and hands rows of
 * extension and expected type to one shared helper. An empty expected type stands for an extension
 * the table must not know. The rows mirror fixture files in the test data directory, so the two
 * have to change together. The last test reads the installed system file instead and is skipped
 * where that file cannot be read.
 */
#include "media_types.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace postwick {
namespace {

// The trailing slash lets the tests append a bare file name.
const std::string kData = std::string(POSTWICK_TEST_DATA) + "/media_types/";
// Has to stay a path that does not open: the tests use it to show that such a path is passed over,
// so a fixture of this name would change what they check.
const std::string kMissing = kData + "no-such-file";

// The extension is passed to the lookup as written, dot included; "pdf" without its dot is a row
// of its own and finds nothing.
struct LookupRow {
  const char* extension;
  const char* want;
};

// Uses EXPECT, so a wrong row does not hide the ones after it. The extension goes into the message
// because every failure is reported from the same line.
void expectLookups(const MediaTypeTable& table, std::initializer_list<LookupRow> rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(table.lookup(row.extension), row.want) << "extension " << row.extension;
  }
}

// With neither path readable, whatever is found comes from the built-in rows. They are stored once
// and serve other case forms too, so ".Jpg" gives image/jpeg.
TEST(MediaTypes, BuiltInRowsWithoutFiles) {
  const MediaTypeTable table = buildMediaTypeTable({{kMissing}, {kMissing}});
  expectLookups(table, {
                           {".pdf", "application/pdf"},
                           {".PDF", "application/pdf"},
                           {".Jpg", "image/jpeg"},
                           {".css", "text/css; charset=utf-8"},
                           {".mjs", "text/javascript; charset=utf-8"},
                           {".svg", "image/svg+xml"},
                           {".xml", "text/xml; charset=utf-8"},
                           {"", ""},
                           {".", ""},
                           {"pdf", ""},
                           {".unknown", ""},
                       });
}

// For glob files the first one that opens ends the search, and within it an earlier entry beats a
// later one.
TEST(MediaTypes, ReadsTheFirstGlobFileThatOpens) {
  // The missing path is skipped, globs2 opens, and the two files after it must stay unread. The
  // row ".csv" proves that for mime.types, since the next test gets text/csv from that same file.
  const MediaTypeTable table =
      buildMediaTypeTable({{kMissing, kData + "globs2", kData + "globs2.second"}, {kData + "mime.types"}});
  // An entry in the exact spelling goes before one reached through another case form. That is why
  // ".png" keeps its built-in type while ".PNG", which a file line names exactly, gets another.
  expectLookups(table, {
                           // An alias from ".C" neither blocks nor outranks the ".c" line.
                           {".c", "text/x-csrc; charset=utf-8"},
                           {".C", "text/x-c++src; charset=utf-8"},
                           // Nor does an alias from a later line outrank an earlier exact one.
                           {".h", "text/x-chdr; charset=utf-8"},
                           {".H", "text/x-c++hdr; charset=utf-8"},
                           // An alias alone serves every case form.
                           {".UPX", "application/x-upper-only"},
                           {".upx", "application/x-upper-only"},
                           {".Upx", "application/x-upper-only"},
                           // Built-in rows and earlier lines win.
                           {".dup", "application/x-first"},
                           {".pdf", "application/pdf"},
                           {".PDF", "application/pdf"},
                           {".png", "image/png"},
                           {".PNG", "application/x-not-builtin"},
                           // Text types without a charset: lower case, UTF-8 declared.
                           {".mixed", "text/x-mixed; charset=utf-8"},
                           {".shout", "text/x-shouting; charset=utf-8"},
                           {".flowed", "text/plain; format=flowed; charset=utf-8"},
                           {".latin", "text/html;charset=ISO-8859-1"},
                           {".params", "application/x-params; a=1; b=\"x; y\""},
                           // A type that does not parse is dropped and blocks nothing.
                           {".badtype", "application/x-after-bad"},
                           {".nosub", ""},
                           {".notype", ""},
                           {".trail", ""},
                           {".noval", ""},
                           {".unclosed", ""},
                           // Lines that are not extension globs.
                           {".comment", ""},
                           {".noweight", ""},
                           {".twofields", ""},
                           {".nam", ""},
                           {".a?c", ""},
                           {".tar.*", ""},
                           {".[ch]x", ""},
                           {".w", "application/x-weight"},
                           {".crlfline", "application/x-crlf-line"},
                           {".nonl", "application/x-last-no-newline"},
                           // Neither the second glob file nor mime.types is read.
                           {".second", ""},
                           {".csv", ""},
                       });
}

// The precedence is the reverse of the glob files': here the last entry wins, so ".pdf" loses its
// built-in type, which it keeps in the test above.
TEST(MediaTypes, ReadsEveryMimeTypesFileWhenNoGlobFileOpens) {
  // Both glob paths fail, which brings in the second list. Its first path fails as well, showing
  // that a missing file does not end the reading of this list.
  const MediaTypeTable table = buildMediaTypeTable(
      {{kMissing, kMissing + "2"}, {kMissing, kData + "mime.types", kData + "mime.types.second"}});
  // The case rule still holds here: ".ord" keeps its exact entry although a later line for ".ORD"
  // would also serve it as an alias.
  expectLookups(table, {
                           // Later entries replace earlier ones, built-in rows included.
                           {".pdf", "application/x-pdf-replaced"},
                           {".PDF", "application/x-pdf-replaced"},
                           {".later", "application/x-laterer"},
                           {".png", "image/png"},
                           {".m1", "application/x-multi"},
                           {".m2", "application/x-multi"},
                           {".m3", ""},
                           {".m4", ""},
                           {".g2#notcomment", "application/x-hash-glued"},
                           {".csv", "text/csv; charset=utf-8"},
                           {".tuc", "text/x-upper-case; charset=utf-8"},
                           {".asc", "text/plain;charset=us-ascii"},
                           {".UPE", "application/x-Upper-Ext"},
                           {".upe", "application/x-Upper-Ext"},
                           // A later alias does not replace an exact entry.
                           {".ord", "application/x-exact-first"},
                           {".ORD", "application/x-alias-later"},
                           {".kept", "application/x-kept"},
                           {".cmt", ""},
                           {".lonely", ""},
                       });
}

// The one test that reads the machine's own files: Debian's shared MIME-info
// glob file lists "*.C" before "*.c".
TEST(MediaTypes, SystemGlobFileKeepsCAndCppApart) {
  const char* kSystemGlobs = "/usr/share/mime/globs2";
  // A machine without the file skips the test rather than failing it; GTEST_SKIP returns, so
  // nothing below runs.
  if (::access(kSystemGlobs, R_OK) != 0) GTEST_SKIP() << kSystemGlobs << " is not installed";
  const MediaTypeTable table = buildMediaTypeTable({{kSystemGlobs}, {}});
  expectLookups(table, {
                           {".c", "text/x-csrc; charset=utf-8"},
                           {".C", "text/x-c++src; charset=utf-8"},
                           {".PDF", "application/pdf"},
                       });
  // No table is passed here, so these two lines check the call that finds its own: a known type in
  // upper case, and the empty extension, which has to give an empty string.
  EXPECT_EQ(mediaTypeForExtension(".PDF"), "application/pdf");
  EXPECT_EQ(mediaTypeForExtension(""), "");
}

}  // namespace
}  // namespace postwick
