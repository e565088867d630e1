#include "base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Two output characters per 12 input bits, stored in memory order so that
// four of them make one 8-byte store: half the lookups of a 6-bit table, and
// the 8 KiB table stays in the first-level cache.
constexpr std::array<uint16_t, 4096> makePairTable() {
  std::array<uint16_t, 4096> table{};
  for (int i = 0; i < 4096; ++i) {
    const auto first = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
    const auto second = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
    table[i] = std::endian::native == std::endian::little ? static_cast<uint16_t>(first | second << 8)
                                                          : static_cast<uint16_t>(first << 8 | second);
  }
  return table;
}
constexpr auto kPairs = makePairTable();

inline void writePair(char* dst, uint32_t bits12) { std::memcpy(dst, &kPairs[bits12], 2); }

inline uint64_t loadBigEndian64(const unsigned char* src) {
  uint64_t word;
  std::memcpy(&word, src, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Eight characters for the first six bytes of the eight at `src`.
inline void writeSixBytes(const unsigned char* src, char* dst) {
  const uint64_t word = loadBigEndian64(src);
  const uint64_t p0 = kPairs[word >> 52];
  const uint64_t p1 = kPairs[(word >> 40) & 0xFFF];
  const uint64_t p2 = kPairs[(word >> 28) & 0xFFF];
  const uint64_t p3 = kPairs[(word >> 16) & 0xFFF];
  const uint64_t chars = std::endian::native == std::endian::little ? p0 | p1 << 16 | p2 << 32 | p3 << 48
                                                                    : p0 << 48 | p1 << 32 | p2 << 16 | p3;
  std::memcpy(dst, &chars, 8);
}

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step with SSSE3: spread each 3-byte
// group over a 32-bit lane, move the four 6-bit fields into bytes with one
// multiply-high and one multiply-low, then add the per-range offset of the
// alphabet, picked with a byte shuffle. Stops while four bytes beyond the step
// are still inside the input. Returns the bytes consumed.
__attribute__((target("ssse3"))) std::size_t writeBase64Ssse3(const unsigned char* src, std::size_t size,
                                                             char*& dst) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i offsets = _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  std::size_t done = 0;
  while (size - done >= 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done)), spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(high, low);
    // 0 for "a".."z", 1..12 for the digits, "+" and "/", 13 for "A".."Z".
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(indices, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
    dst += 16;
    done += 12;
  }
  return done;
}

bool haveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

char* writeBase64(std::string_view bytes, char* dst) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t remaining = bytes.size();
#if defined(__x86_64__)
  if (remaining >= 16 && haveSsse3()) {
    const std::size_t done = writeBase64Ssse3(src, remaining, dst);
    src += done;
    remaining -= done;
  }
#endif
  // Six bytes per step from an eight-byte load, so the loop stops while two
  // bytes beyond the step are still inside the input.
  while (remaining >= 8) {
    writeSixBytes(src, dst);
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

char* writeBase64Lines(std::string_view bytes, char* dst) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t offset = 0;
#if defined(__x86_64__)
  // While 64 bytes can be read, five steps cover the 57 of a line: the three
  // extra bytes become four characters past the line, which its CR LF and the
  // next line overwrite.
  if (haveSsse3()) {
    for (; offset + 64 <= size; offset += kBase64LineBytes) {
      char* lineEnd = dst + kBase64LineChars;
      writeBase64Ssse3(src + offset, 64, dst);
      dst = lineEnd;
      dst[0] = '\r';
      dst[1] = '\n';
      dst += 2;
    }
  }
#endif
  for (; offset < size; offset += kBase64LineBytes) {
    dst = writeBase64(bytes.substr(offset, kBase64LineBytes), dst);
    dst[0] = '\r';
    dst[1] = '\n';
    dst += 2;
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
