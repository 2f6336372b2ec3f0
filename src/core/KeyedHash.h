#pragma once
// The one hash for tables keyed by text: SipHash-2-4 under a key drawn from
// the operating system once per process, so no text built offline can be
// made to share a bucket. std::hash of a text has a fixed seed; a table
// keyed by outside text must use this one instead.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillon {

using SipHashKey = std::array<std::uint8_t, 16>;

// SipHash-2-4 of `bytes` under `key`, as its authors define it.
std::uint64_t siphash24(const SipHashKey& key, std::string_view bytes) noexcept;

// A fresh key from the operating system's random source.
SipHashKey draw_hash_key();

// The key of this process, drawn on first use.
const SipHashKey& process_hash_key();

// Hashes std::string and std::string_view alike (is_transparent), so a table
// of texts can be searched with a view.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(siphash24(process_hash_key(), text));
  }
};

template <class Value>
using KeyedStringMap = std::unordered_map<std::string, Value, KeyedStringHash, std::equal_to<>>;
// Views into texts that outlive the table.
template <class Value>
using KeyedViewMap = std::unordered_map<std::string_view, Value, KeyedStringHash>;
using KeyedStringSet = std::unordered_set<std::string, KeyedStringHash, std::equal_to<>>;

}  // namespace quillon
