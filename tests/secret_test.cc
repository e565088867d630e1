// SecretString keeps its bytes on the wiped heap only: no operation leaves a
// copy inside the object, where the wiping allocator would never see it.
#include "secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace postwick {
namespace {

constexpr std::string_view kShort = "Kx7-q2vZ";  // fits any inline string buffer

// Whether the bytes of the object itself hold the first bytes of kShort.
bool objectHoldsText(const SecretString& secret) {
  // Views the object's own sizeof bytes, not the heap memory it points to, so only text stored
  // inline can be found.
  std::string_view object(reinterpret_cast<const char*>(&secret), sizeof secret);
  // Four bytes are enough for a match, so a leftover whose end was overwritten is still found.
  return object.find(kShort.substr(0, 4)) != std::string_view::npos;
}

TEST(SecretString, NoOperationLeavesTheTextInsideAnObject) {
  struct Row {
    const char* label;
    std::function<void(SecretString& kept, SecretString& other)> operation;
  };
  const Row rows[] = {
      {"constructed", [](SecretString& kept, SecretString&) { kept = SecretString(kShort); }},
      {"assigned", [](SecretString& kept, SecretString&) { kept.assign(kShort); }},
      {"appended byte by byte",
       [](SecretString& kept, SecretString&) {
         // Goes through every length from 1 to 8, all of them short enough for an inline buffer.
         for (char c : kShort) kept.append(std::string_view(&c, 1));
       }},
      {"extended", [](SecretString& kept, SecretString&) { std::memcpy(kept.extend(kShort.size()), kShort.data(), kShort.size()); }},
      {"copied", [](SecretString& kept, SecretString& other) { other.assign(kShort); kept = other; }},
      {"moved from", [](SecretString& kept, SecretString& other) { other.assign(kShort); kept = std::move(other); }},
      {"moved over",
       [](SecretString& kept, SecretString& other) {
         // The text is in the target this time: moving over it must not swap its bytes into the
         // source object.
         kept.assign(kShort);
         other.assign("x");
         kept = std::move(other);
       }},
      {"grown", [](SecretString& kept, SecretString&) { kept.assign(kShort).append(std::string(100, 'y')); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SecretString kept;
    SecretString other;
    row.operation(kept, other);
    EXPECT_FALSE(objectHoldsText(kept));
    EXPECT_FALSE(objectHoldsText(other));
    // Move construction comes on top of every row's operation, and both the new object and the one
    // moved from are searched.
    SecretString moved(std::move(kept));
    EXPECT_FALSE(objectHoldsText(moved));
    EXPECT_FALSE(objectHoldsText(kept));
  }
}

TEST(SecretString, ReadsLikeItsText) {
  SecretString secret(kShort);
  EXPECT_TRUE(secret == kShort);
  EXPECT_TRUE(SecretString(secret) == secret);
  // The zero byte counts as text like any other, so the view is one byte longer than the visible
  // characters.
  secret.append(1, '\0').append("z");
  // Joined as std::string, because a plain literal would end at the zero byte.
  EXPECT_EQ(secret.view(), std::string(kShort) + '\0' + "z");
  secret.pop_back();
  // Only the "z" is gone; the zero byte stays and is counted.
  EXPECT_EQ(secret.size(), kShort.size() + 1);
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  EXPECT_FALSE(objectHoldsText(secret));
}

}  // namespace
}  // namespace postwick
