#include "links/KeptBeaconSerial.h"

#include <fstream>
#include <regex>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/Trim.h"

namespace quillon {
namespace {

// The form BeaconHostFacts gives: six lower-case hex pairs.
bool is_machine_serial(const std::string& text) {
  static const std::regex form("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  return std::regex_match(text, form);
}

// At most a line's worth: the file is ours, but a stranger may have put
// anything there.
std::string first_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return trim(text);
}

}  // namespace

std::string kept_machine_serial(const std::filesystem::path& file, const BeaconHostFacts& facts, LoggerClass& log) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    const std::string kept = first_bytes(file);
    if (is_machine_serial(kept)) {
      log.info("general", "Using the kept machine serial for broadcast: " + kept);
      return kept;
    }
    log.warning("The kept machine serial in " + file.filename().string() + " is not one: a new one is chosen");
  }
  const std::string chosen = facts.get_machine_serial();
  if (!is_machine_serial(chosen)) return chosen;  // "unknown": nothing worth keeping
  try {
    write_file_atomically(file, chosen + "\n", 0644);
    log.info("general", "Using the machine serial for broadcast, kept for the next starts: " + chosen);
  } catch (const std::exception& e) {
    log.warning("The machine serial " + chosen + " could not be kept: " + std::string(e.what()));
  }
  return chosen;
}

}  // namespace quillon
