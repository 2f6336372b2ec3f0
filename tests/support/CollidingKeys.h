#pragma once
// Texts that share one std::hash<std::string> value, as an attacker would
// build them offline: libstdc++ hashes a text with MurmurHash64A under a
// fixed seed, and each 8-byte block's step can be undone, so for any first
// block a second one can be solved that brings the state back to a chosen
// value. Each text is checked against the library's own std::hash; texts
// are printable ASCII without '"' or '\', so they sit in JSON as they are.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon::test {

namespace colliding_detail {

constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
inline std::uint64_t block_step(std::uint64_t b) { return shift_mix(b * kMul) * kMul; }
// shift_mix by 47 undoes itself.
inline std::uint64_t undo_block_step(std::uint64_t d) { return shift_mix(d * kMulInverse) * kMulInverse; }

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool fits_json(std::uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(block >> (8 * i));
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace colliding_detail

// `count` distinct texts of `length` bytes (a multiple of 8, at least 16)
// whose std::hash<std::string> values are all equal; nothing when the
// library's hash is not the one these are built against.
inline std::optional<std::vector<std::string>> colliding_keys(std::size_t count, std::size_t length = 128) {
  using namespace colliding_detail;
  if (length < 16 || length % 8 != 0) return std::nullopt;
  // A common prefix, then a free block and a solved block.
  std::string key(length, 'k');
  const std::size_t free_at = length - 16;
  std::uint64_t prefix_state = kSeed ^ (length * kMul);
  for (std::size_t at = 0; at < free_at; at += 8) prefix_state = (prefix_state ^ block_step(load(&key[at]))) * kMul;
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t base = sizeof alphabet - 1;
  const std::uint64_t target = 0x5eed5eed5eed5eedULL;  // the state every text ends its blocks in
  std::vector<std::string> keys;
  keys.reserve(count);
  std::size_t digits[8] = {};
  for (; keys.size() < count;) {
    // The next free block, counted like an odometer over the alphabet.
    for (std::size_t i = 0; i < 8 && ++digits[i] == base; ++i) digits[i] = 0;
    for (std::size_t i = 0; i < 8; ++i) key[free_at + i] = alphabet[digits[i]];
    const std::uint64_t state = (prefix_state ^ block_step(load(&key[free_at]))) * kMul;
    const std::uint64_t solved = undo_block_step(state ^ (target * kMulInverse));
    if (!fits_json(solved)) continue;
    std::memcpy(&key[free_at + 8], &solved, sizeof solved);
    keys.push_back(key);
  }
  const std::size_t expected = std::hash<std::string>{}(keys.front());
  for (const auto& k : keys) {
    if (std::hash<std::string>{}(k) != expected) return std::nullopt;
  }
  return keys;
}

}  // namespace quillon::test
