/*
 * Keeps an ordered table and, beside it, an index of raw pointers to the entries with
 * one-character keys, rebuilt after each step that can move entries in the table.
 */
#include "Measurement/MeasurementMap.h"

#include <algorithm>

namespace quillon {

const MeasurementMapEntry* MeasurementMap::operator[](const std::string& letter) const {
  for (const auto& [key, entry] : table_) {
    if (key == letter) return &entry;
  }
  return nullptr;
}

std::vector<std::string> MeasurementMap::letters() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& entry : table_) out.push_back(entry.first);
  return out;
}

void MeasurementMap::set(const std::string& letter, MeasurementMapEntry entry) {
  for (auto& [key, existing] : table_) {
    if (key == letter) {
      // Assigned in place, the entry keeps its address, so the index still holds.
      existing = std::move(entry);
      return;
    }
  }
  table_.emplace_back(letter, std::move(entry));
  index_letters();
}

void MeasurementMap::remove(const std::string& letter) {
  std::erase_if(table_, [&](const auto& e) { return e.first == letter; });
  index_letters();
}

void MeasurementMap::index_letters() {
  by_letter_.fill(nullptr);
  for (const auto& [key, entry] : table_) {
    // The cast keeps bytes above 127 from becoming negative subscripts where char is signed.
    if (key.size() == 1) by_letter_[static_cast<unsigned char>(key.front())] = &entry;
  }
}

}  // namespace quillon
