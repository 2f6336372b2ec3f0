#include "Device/links/FakeConnection.h"

#include <stdexcept>

namespace quillon {

FakeConnection::FakeConnection(std::vector<std::string> values) : returnValues(std::move(values)) {}
FakeConnection::FakeConnection(std::string value) : returnValues{std::move(value)} {}

void FakeConnection::write(std::string_view command, int, bool) { written_commands.emplace_back(command); }

std::string FakeConnection::read(int) {
  if (current_response_index >= returnValues.size()) return {};
  std::string& current = returnValues[current_response_index];
  std::string piece = current.substr(0, 64);
  current = current.size() > 64 ? current.substr(64) : std::string();
  if (current.empty()) ++current_response_index;
  return piece;
}

std::string FakeConnection::read_single(const std::string& command, bool, int) {
  write(command);
  if (current_response_index >= returnValues.size()) throw std::out_of_range("list index out of range");
  return returnValues[current_response_index++];
}

}  // namespace quillon
