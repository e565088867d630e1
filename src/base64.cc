#include "base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace postwick {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// Two output characters per 12 input bits: half the lookups of a 6-bit table,
// and 8 KiB stays in the first-level cache.
using CharPair = std::array<char, 2>;
constexpr std::array<CharPair, 4096> makePairTable() {
  std::array<CharPair, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr auto kPairs = makePairTable();

inline void writePair(char* dst, uint32_t bits12) { std::memcpy(dst, kPairs[bits12].data(), 2); }

inline uint64_t loadBigEndian64(const unsigned char* src) {
  uint64_t word;
  std::memcpy(&word, src, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

}  // namespace

char* writeBase64(std::string_view bytes, char* dst) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t remaining = bytes.size();
  // Six bytes per step from an eight-byte load, so the loop stops while two
  // bytes beyond the step are still inside the input.
  while (remaining >= 8) {
    const uint64_t word = loadBigEndian64(src);
    writePair(dst, static_cast<uint32_t>(word >> 52));
    writePair(dst + 2, static_cast<uint32_t>(word >> 40) & 0xFFF);
    writePair(dst + 4, static_cast<uint32_t>(word >> 28) & 0xFFF);
    writePair(dst + 6, static_cast<uint32_t>(word >> 16) & 0xFFF);
    src += 6;
    dst += 8;
    remaining -= 6;
  }
  while (remaining >= 3) {
    const uint32_t group = (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
    writePair(dst, group >> 12);
    writePair(dst + 2, group & 0xFFF);
    src += 3;
    dst += 4;
    remaining -= 3;
  }
  if (remaining > 0) {
    const uint32_t group = (uint32_t{src[0]} << 16) | (remaining == 2 ? uint32_t{src[1]} << 8 : 0);
    dst[0] = kAlphabet[group >> 18];
    dst[1] = kAlphabet[(group >> 12) & 63];
    dst[2] = remaining == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    dst[3] = '=';
    dst += 4;
  }
  return dst;
}

void appendBase64(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64Length(bytes.size()));
  writeBase64(bytes, out.data() + start);
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  appendBase64(bytes, out);
  return out;
}

Result<std::string> decodeBase64(std::string_view text) {
  auto illegalAt = [](std::size_t pos) {
    return makeError("illegal base64 data at input byte " + std::to_string(pos));
  };
  if (text.size() % 4 != 0) return illegalAt(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      const bool last = i + 4 == text.size();
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || kDecode[c] < 0) return illegalAt(i + k);
      values[k] = kDecode[c];
    }
    const uint32_t group = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                           (uint32_t(values[2]) << 6) | uint32_t(values[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace postwick
