#include "common/base64.h"

#include <array>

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

Error invalid_byte(unsigned char b, size_t offset) {
  return Error{"Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  // Bytes outside the alphabet are reported before a bad length.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (size_t i = 0; i < data_len; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (kDecode[b] < 0) return invalid_byte(b, i);
  }
  if (text.size() % 4 != 0) return Error{"Invalid input length: " + std::to_string(text.size())};
  size_t padding = text.size() - data_len;
  size_t rem = data_len % 4;
  if (padding > 2 || (rem == 0 && padding != 0) || rem == 1 || (rem == 2 && padding != 2) || (rem == 3 && padding != 1)) {
    return Error{"Invalid padding"};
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
    if (b & 0x0f) return Error{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 1])) +
                               ", offset " + std::to_string(i + 1) + "."};
    out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
  } else if (rem == 3) {
    uint32_t a = kDecode[static_cast<unsigned char>(text[i])];
    uint32_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
    uint32_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
    if (c & 0x03) return Error{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) +
                               ", offset " + std::to_string(i + 2) + "."};
    uint32_t n = (a << 10) | (b << 4) | (c >> 2);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace ostrel
