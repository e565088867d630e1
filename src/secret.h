// Memory that holds the password, or text that may contain it: wiped with
// OPENSSL_cleanse before it is given back, so no copy outlives its owner. The
// one string type for such text, and a fixed buffer that wipes itself.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace postwick {

// Hands out memory as std::allocator does and wipes it before giving it back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* data, std::size_t count) noexcept {
    OPENSSL_cleanse(data, count * sizeof(T));
    std::allocator<T>().deallocate(data, count);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A text whose bytes live only in wiped heap memory. A std::string keeps a
// short text inside the object itself (where no allocator sees it, and where
// a move leaves a copy behind), so every write first reserves more than any
// such inline buffer holds; growth goes through the wiping allocator, which
// wipes the buffer it leaves. An empty SecretString (new or moved from) owns
// no memory.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString& other) { assign(other.view()); }
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  // The text left behind is wiped here, not whenever this object goes.
  SecretString& operator=(SecretString&& other) noexcept {
    Text released;
    released.swap(text_);
    text_.swap(other.text_);
    return *this;
  }
  ~SecretString() = default;  // the allocator wipes

  SecretString& assign(std::string_view text) {
    reserveFor(text.size());
    // Cleared and appended: GCC 12 at -O3 takes the copy in assign for an
    // overlapping one (-Wrestrict) where there is none.
    text_.clear();
    text_.append(text);
    return *this;
  }
  SecretString& append(std::string_view text) {
    reserveFor(text_.size() + text.size());
    text_.append(text);
    return *this;
  }
  SecretString& append(std::size_t count, char c) {
    reserveFor(text_.size() + count);
    text_.append(count, c);
    return *this;
  }
  // Makes room for `count` more bytes at the end and returns where they start.
  char* extend(std::size_t count) {
    reserveFor(text_.size() + count);
    const std::size_t at = text_.size();
    text_.resize(at + count);
    return text_.data() + at;
  }
  void pop_back() { text_.pop_back(); }
  void clear() noexcept { text_.clear(); }
  // Wipes the text and gives its memory back at once.
  void wipe() noexcept { Text().swap(text_); }

  std::string_view view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  // More than the inline buffer of any standard library's strings.
  static constexpr std::size_t kMinimumCapacity = 64;

  void reserveFor(std::size_t size) {
    if (size == 0) return;  // nothing is written
    if (size > text_.capacity() || text_.capacity() < kMinimumCapacity) {
      text_.reserve(std::max(size, kMinimumCapacity));
    }
  }

  Text text_;
};

// A fixed buffer that is wiped when it goes out of scope, for reading files
// that may hold the password.
template <std::size_t Size>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { OPENSSL_cleanse(bytes_, Size); }
  char* data() noexcept { return bytes_; }
  static constexpr std::size_t size() noexcept { return Size; }

 private:
  char bytes_[Size];
};

}  // namespace postwick
