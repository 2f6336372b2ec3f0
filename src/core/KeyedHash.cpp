/*
 * Folds a text into a 64-bit value, eight bytes at a time, under a 16-byte key that getrandom
 * fills on first use. That key then stays fixed until the process ends, since entries already
 * placed in a table could not be found under another one.
 */
#include "core/KeyedHash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quillon {

namespace {

// `b` must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so the value is the same on every byte order and `p` needs no alignment.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash24(const SipHashKey& key, std::string_view bytes) noexcept {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(in + i));
  // The last block: the remaining bytes, the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  // With 11 bytes, `whole` is 8 and the last three fill bits 0 to 23, under 0x0B in the top byte.
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(in[i]) << (8 * (i - whole));
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipHashKey draw_hash_key() {
  SipHashKey key{};
  std::size_t have = 0;
  while (have < key.size()) {
    // getrandom may give fewer bytes than asked, so each round continues at `have`.
    const ssize_t got = getrandom(key.data() + have, key.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "no random key for the text hash");
    }
    have += static_cast<std::size_t>(got);
  }
  return key;
}

const SipHashKey& process_hash_key() {
  // Threads that arrive together wait for one draw and share its key.
  static const SipHashKey key = draw_hash_key();
  return key;
}

}  // namespace quillon
