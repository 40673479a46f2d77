#pragma once
// Keys for wide objects: ordinary ones, in order or shuffled, and keys that the standard
// library's string hash gives one value, which a process that wants to slow down every
// reader of a file can put in it, since the hash has a fixed seed. libstdc++ hashes a
// text of 64-bit words w1, w2, ... as h = (h ^ mix(w)) * M for each word after a start
// that depends on the length alone, then scrambles h; mix is invertible. So for two-word
// keys of the same length, any first word w1 can be followed by the one second word that
// brings h to the value of a chosen first key. Keys are kept when that second word is
// ASCII (one in 256), so that every key is UTF-8 and can stand in a JSON text. The test
// that uses these keys checks with std::hash itself that they collide.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace stress {

namespace colliding_detail {

inline constexpr std::uint64_t M = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline constexpr std::uint64_t SEED = 0xc70f6907;
inline constexpr std::size_t LENGTH = 16;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr std::uint64_t inverse_of_m() {
  std::uint64_t x = M;  // Newton's iteration: each step doubles the correct low bits
  for (int i = 0; i < 6; ++i) x *= 2 - M * x;
  return x;
}
inline constexpr std::uint64_t M_INVERSE = inverse_of_m();

constexpr std::uint64_t mix(std::uint64_t word) { return shift_mix(word * M) * M; }
constexpr std::uint64_t unmix(std::uint64_t mixed) { return shift_mix(mixed * M_INVERSE) * M_INVERSE; }

inline std::uint64_t word_of(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first word of the n-th candidate key: eight letters, digits, '-' or '_'.
inline std::string first_word(std::uint64_t n) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string word(8, 'A');
  for (char& c : word) {
    c = ALPHABET[n % 64];
    n /= 64;
  }
  return word;
}

}  // namespace colliding_detail

// `count` different keys of 16 bytes, all below 0x80, that std::hash<std::string_view>
// gives one value (on a 64-bit libstdc++).
inline std::vector<std::string> colliding_keys(std::size_t count) {
  using namespace colliding_detail;
  const std::uint64_t start = SEED ^ (LENGTH * M);
  std::vector<std::string> keys;
  keys.reserve(count);
  std::uint64_t target = 0;  // the state after both words, taken from the first key
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    std::string key = first_word(n);
    const std::uint64_t after_first = (start ^ mix(word_of(key.data()))) * M;
    if (keys.empty()) {
      key += "00000000";
      target = (after_first ^ mix(word_of(key.data() + 8))) * M;
      keys.push_back(std::move(key));
      continue;
    }
    const std::uint64_t second = unmix(after_first ^ (target * M_INVERSE));
    if ((second & 0x8080808080808080) != 0) continue;
    key.resize(LENGTH);
    std::memcpy(key.data() + 8, &second, sizeof second);
    keys.push_back(std::move(key));
  }
  return keys;
}

// `count` different keys of `size` bytes (at least 2): "k" and a number with leading zeros,
// "k00000000", "k00000001", ... for 9 bytes; in that order, which is their byte order, or
// shuffled, the same way every time.
inline std::vector<std::string> numbered_keys(std::size_t count, bool shuffled, std::size_t size = 9) {
  std::vector<std::string> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    keys[i] = "k" + std::string(size - 1 - std::min(size - 1, digits.size()), '0') + digits;
  }
  if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(33));
  return keys;
}

// A key as a JSON string: quotes, backslashes and control characters escaped.
inline std::string json_string(std::string_view key) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      out += "\\u00";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One JSON object of the given keys, each with the value 0.
inline std::string object_of(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (const auto& key : keys) {
    if (text.size() > 1) text += ',';
    text += json_string(key);
    text += ":0";
  }
  return text + "}";
}

}  // namespace stress
