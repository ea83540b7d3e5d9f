#include "common/base64.h"

#include <array>
#include <cstring>

namespace ostrel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// The two symbols for every 12 bits, so that encoding takes two look-ups per
// three bytes.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr auto kPairs = make_pair_table();

// A symbol's six bits already shifted into place for each position of a group
// of four; bytes outside the alphabet set the top byte, which no valid group
// reaches.
constexpr uint32_t kBad = 0xff000000u;
using PlacedTable = std::array<uint32_t, 256>;
constexpr PlacedTable make_placed_table(int shift) {
  PlacedTable t{};
  for (int b = 0; b < 256; ++b) t[b] = kDecode[b] < 0 ? kBad : static_cast<uint32_t>(kDecode[b]) << shift;
  return t;
}
constexpr PlacedTable kPlaced0 = make_placed_table(18);
constexpr PlacedTable kPlaced1 = make_placed_table(12);
constexpr PlacedTable kPlaced2 = make_placed_table(6);
constexpr PlacedTable kPlaced3 = make_placed_table(0);

Error invalid_byte(unsigned char b, size_t offset) {
  return Error::malformed("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".");
}

// Checks every rule and words the first broken one; the quick path below
// hands every text it does not accept to this.
Result<std::vector<uint8_t>> decode_checked(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  // Bytes outside the alphabet are reported before a bad length.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < data_len; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (kDecode[b] < 0) return invalid_byte(b, i);
  }
  if (text.size() % 4 != 0) return Error::malformed("Invalid input length: " + std::to_string(text.size()));
  size_t padding = text.size() - data_len;
  size_t rem = data_len % 4;
  if (padding > 2 || (rem == 0 && padding != 0) || rem == 1 || (rem == 2 && padding != 2) || (rem == 3 && padding != 1)) {
    return Error::malformed("Invalid padding");
  }
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t n = (uint32_t(kDecode[static_cast<unsigned char>(text[i])]) << 18) |
                 (uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]) << 12) |
                 (uint32_t(kDecode[static_cast<unsigned char>(text[i + 2])]) << 6) |
                 uint32_t(kDecode[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  if (rem == 2) {
    uint32_t a = kDecode[static_cast<unsigned char>(text[i])];
    uint32_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    if (b & 0x0f) {
      return Error::malformed("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) +
                              ", offset " + std::to_string(i + 1) + ".");
    }
    out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
  } else if (rem == 3) {
    uint32_t a = kDecode[static_cast<unsigned char>(text[i])];
    uint32_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    uint32_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
    if (c & 0x03) {
      return Error::malformed("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) +
                              ", offset " + std::to_string(i + 2) + ".");
    }
    uint32_t n = (a << 10) | (b << 4) | (c >> 2);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const uint8_t* in = bytes.data();
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &kPairs[2 * (n >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (n & 0xfff)], 2);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{in[i]} << 16;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Quick path: every group but the last (which may carry padding) decoded
  // without a branch per symbol; any byte outside the alphabet sends the whole
  // text to the checked decoder, which words the refusal.
  if (text.size() >= 4 && text.size() % 4 == 0) {
    const size_t body = text.size() - 4;
    std::vector<uint8_t> out(body / 4 * 3 + 3);
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t* o = out.data();
    uint32_t seen = 0;
    for (size_t i = 0; i < body; i += 4, o += 3) {
      const uint32_t n = kPlaced0[t[i]] | kPlaced1[t[i + 1]] | kPlaced2[t[i + 2]] | kPlaced3[t[i + 3]];
      seen |= n;
      o[0] = static_cast<uint8_t>(n >> 16);
      o[1] = static_cast<uint8_t>(n >> 8);
      o[2] = static_cast<uint8_t>(n);
    }
    if ((seen & kBad) == 0) {
      auto last = decode_checked(text.substr(body));
      if (last.ok()) {
        std::memcpy(o, last->data(), last->size());
        out.resize(body / 4 * 3 + last->size());
        return out;
      }
    }
  }
  return decode_checked(text);
}

}  // namespace ostrel
