#pragma once
// A link with no instrument behind it: answers from a script of replies in
// order and keeps every command written. For tests of the protocol object
// and device objects; nothing in the service builds one.
#include <string>
#include <vector>

#include "Device/links/ConnectionInterface.h"

namespace quillon {

class FakeConnection : public ConnectionInterface {
 public:
  explicit FakeConnection(std::vector<std::string> returnValues);
  explicit FakeConnection(std::string returnValue);

  void begin_transaction() override {}
  void end_transaction() override {}
  void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
  // The next piece of at most 64 bytes; empty once the script is used up.
  std::string read(int timeout = 1000) override;
  void clear_queue() override {}
  // The current reply whole (what earlier reads left of it). Throws
  // std::out_of_range when the script is used up.
  std::string read_single(const std::string& command, bool add_to_Log = true, int timeout = 10000) override;

  std::vector<std::string> returnValues;
  std::size_t current_response_index = 0;
  std::vector<std::string> written_commands;
};

}  // namespace quillon
