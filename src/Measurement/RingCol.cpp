/*
 * Maps a slot index to a chunk by division and to a place in it by remainder. No index is
 * range-checked here, so callers keep it below the capacity.
 */
#include "Measurement/RingCol.h"

#include <algorithm>
#include <cmath>

namespace quillon {

// Rounds up so that a partial last chunk is counted: 3600 slots give 3855 / 256 = 15 chunks.
RingCol::RingCol(std::size_t capacity)
    : capacity_(capacity), chunks_((capacity + kChunkSlots - 1) / kChunkSlots) {}

std::size_t RingCol::chunk_length(std::size_t chunk) const {
  // The last chunk may be short: of 3600 slots, chunk 14 starts at 3584 and holds 16.
  return std::min(kChunkSlots, capacity_ - chunk * kChunkSlots);
}

void RingCol::write(std::size_t idx, double value) {
  auto& chunk = chunks_[idx / kChunkSlots];
  if (!chunk) {
    // A gap never costs memory: a missing chunk reads as NaN already.
    if (std::isnan(value)) return;
    const std::size_t length = chunk_length(idx / kChunkSlots);
    chunk = std::make_unique<double[]>(length);
    // make_unique zeroes the array, and a zero would read back as a real value.
    std::fill_n(chunk.get(), length, kHistoryNaN);
  }
  chunk[idx % kChunkSlots] = value;
}

void RingCol::nan_at(std::size_t idx) {
  if (auto& chunk = chunks_[idx / kChunkSlots]) chunk[idx % kChunkSlots] = kHistoryNaN;
}

double RingCol::at(std::size_t idx) const {
  const auto& chunk = chunks_[idx / kChunkSlots];
  return chunk ? chunk[idx % kChunkSlots] : kHistoryNaN;
}

std::size_t RingCol::allocated_slots() const {
  std::size_t slots = 0;
  for (std::size_t c = 0; c < chunks_.size(); ++c)
    if (chunks_[c]) slots += chunk_length(c);
  return slots;
}

void RingCol::read_window(std::size_t start, std::size_t n, std::vector<std::optional<double>>& out) const {
  for_each(start, n, [&out](double v) { out.push_back(slot_value(v)); });
}

void RingCol::read_window(std::size_t start, std::size_t n, std::size_t /*capacity*/,
                          std::vector<std::optional<double>>& out) const {
  read_window(start, n, out);
}

}  // namespace quillon
