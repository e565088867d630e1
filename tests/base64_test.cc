/*
 * Checks the base64 encoder and decoder against fixed strings and against each other. Known pairs
 * run in both directions, random byte strings of 0 to 199 bytes go through the appending encoder
 * and back, and malformed texts must fail with a message that gives the byte offset of the fault.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace postwick {
namespace {

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE\x01", 4), "AP/+AQ=="},
  };
  for (const auto& [bytes, want] : rows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(encodeBase64(bytes), want);
    const auto decoded = decodeBase64(want);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, bytes);
  }
}

// The bulk path reads eight bytes to write six; every size around its
// boundaries must still encode exactly and read nothing past the input.
TEST(Base64, RoundTripsEverySmallSize) {
  // The fixed seed gives the same bytes on each run, so a failing size can be reproduced.
  std::mt19937 rng(5);
  for (std::size_t size = 0; size < 200; ++size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    // Content already in the string makes an overwrite show up as a wrong length: one input byte
    // must give 4 + 4 = 8 characters.
    std::string out = "keep";
    appendBase64(bytes, out);
    ASSERT_EQ(out.size(), 4 + base64Length(size));
    const auto decoded = decodeBase64(std::string_view(out).substr(4));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes) << size;
  }
}

TEST(Base64, RejectsMalformedInputWithItsPosition) {
  // Offsets count from zero. An incomplete last group is reported at its start, so Zm9vY gives 4,
  // but a misplaced character is reported where it stands, so the space in Zm 9 gives 2.
  const std::pair<std::string, std::string> rows[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 2"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    const auto decoded = decodeBase64(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message, want);
  }
}

}  // namespace
}  // namespace postwick
