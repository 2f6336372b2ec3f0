#include "files/FilePartReader.h"

#include <algorithm>
#include <chrono>

namespace quillon {
std::optional<std::string> read_file_part(connectionHelper& connection, long long address, long long position,
                                          long long remaining, long long maxBytes) {
  const long long odd = position % 2;
  const long long wanted = std::max<long long>(1, std::min(remaining, maxBytes - odd));
  const auto command = connectionHelper::construct_load_file_command(std::to_string(address), wanted + odd,
                                                                      position - odd);
  auto part = connection._download_part(command);
  if (!part) return std::nullopt;
  if (odd) part->erase(0, std::min<std::size_t>(1, part->size()));
  // Bytes beyond the ones asked for do not belong to this part.
  if (static_cast<long long>(part->size()) > wanted) part->resize(static_cast<std::size_t>(wanted));
  return part;
}

std::optional<std::string> read_file_part(connectionHelper& connection, long long address, long long position,
                                          long long remaining, PartSizeChooser& sizes, const std::string& serial) {
  // A polling round under way finishes first and the part ends before the next is due.
  const auto turn = connection.wait_for_transfer_turn();
  const auto started = std::chrono::steady_clock::now();
  auto part = read_file_part(connection, address, position, remaining, sizes.partSize(serial, turn.seconds));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (part) sizes.notePartRead(serial, part->size(), took.count());
  return part;
}

}  // namespace quillon
