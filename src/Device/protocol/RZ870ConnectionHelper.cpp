#include "Device/protocol/RZ870ConnectionHelper.h"

#include <exception>
#include <stdexcept>

#include "Device/protocol/CommandNames.h"
#include "Device/protocol/RZ875ConnectionHelper.h"
#include "Device/protocol/RollingTimes.h"
#include "core/Numbers.h"
#include "core/Utf8.h"

namespace quillon {
namespace {

// Last character of the last comma piece of a reply without its ";".
char last_code(const std::string& reply) {
  std::string_view body(reply);
  if (!body.empty()) body.remove_suffix(1);
  const std::size_t comma = body.rfind(',');
  const std::string_view last = comma == std::string_view::npos ? body : body.substr(comma + 1);
  if (last.empty()) throw std::runtime_error("no code in reply: " + reply);
  return last.back();
}

// A disk field as a number; the last field of a reply still carries its ";".
long long folder_number(std::string text) {
  if (!text.empty() && text.back() == ';') text.pop_back();
  return parse_whole_number(text);
}

}  // namespace

const std::map<char, long long>& RZ870ConnectionHelper::fft_band_table() {
  static const std::map<char, long long> table = [] {
    std::map<char, long long> t;
    for (int n = 1; n <= 9; ++n) t[static_cast<char>('0' + n)] = 20000LL / (1LL << (n - 1));
    return t;
  }();
  return table;
}

const std::map<char, long long>& RZ870ConnectionHelper::fft_lines_table() {
  static const std::map<char, long long> table{{'0', 1600}, {'1', 800}, {'2', 400}};
  return table;
}

std::vector<long long> RZ870ConnectionHelper::get_rolling_times_impl() {
  return rolling_times_with_units(query("#7,LR;"));
}

std::vector<long long> RZ875ConnectionHelper::get_rolling_times_impl() {
  return rolling_times_from_reply(query("#S,QF,QG;"));
}

std::string RZ870ConnectionHelper::getValues_impl() {
  // Built once: a command this long would be a new string every second.
  static const std::string kCommand = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;";
  return query(kCommand);
}

bool RZ870ConnectionHelper::isSpectrumFFT_impl() { return reply_value(query("#1,M?;"), 4) == "6"; }

double RZ870ConnectionHelper::getFFTSeparation_impl() {
  try {
    const auto band = fft_band_table().find(last_code(query("#1,r?;")));
    if (band == fft_band_table().end()) throw std::runtime_error("error reading 87 FFT Separation");
    const auto lines = fft_lines_table().find(last_code(query("#1,y?;")));
    if (lines == fft_lines_table().end()) throw std::runtime_error("error reading 87 FFT Lines number");
    return static_cast<double>(band->second) / static_cast<double>(lines->second);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("error reading 87 Separation"));
  }
}

bool RZ870ConnectionHelper::isInVibrationsMode_impl() { return before_close(query("#1,Z?;")) == '0'; }

void RZ870ConnectionHelper::writeSetup_impl(const std::string& setupBytes, bool overwrite) {
  pause(std::chrono::milliseconds(2000));
  const auto completed = prepareSetupBytes(setupBytes);
  if (!completed) throw std::runtime_error("setup could not be prepared");
  if (completed->size() < 34) throw std::out_of_range("setup too short for a name");
  const auto end = completed->find('\0', 34);
  if (end == std::string::npos) throw std::runtime_error("setup name is not terminated");
  const std::string name = completed->substr(34, end - 34);
  if (!is_valid_utf8(name)) throw std::runtime_error("setup name is not valid UTF-8");
  // The name becomes part of instrument commands.
  if (!command_name_allowed(name)) throw std::runtime_error("setup name not allowed in a command");
  log().info("general", "writing setup with name " + name);

  const auto workingDisk = getWorkingDisk();
  if (!workingDisk) throw std::runtime_error("working disk unknown");
  const auto Setupdisk = getSetupDisk();
  if (!Setupdisk) throw std::runtime_error("setup disk unknown");

  log().info("general", "changing disk to setup " + Setupdisk->first + " " + Setupdisk->second);
  const auto toSetup = changeWorkingFolder(folder_number(Setupdisk->second), folder_number(Setupdisk->first));
  if (toSetup != true) throw std::runtime_error("error changing working folder to setup disk");

  auto back_to_working = [&]() -> bool {
    log().info("general", "changing disk to working " + workingDisk->first + " " + workingDisk->second);
    return changeWorkingFolder(folder_number(workingDisk->second), folder_number(workingDisk->first)) == true;
  };
  try {
    if (overwrite) connectionInterface->read_singleStr("#D,e," + name + ".RZS;");
    const std::string command = "#D,w," + name + ".RZS," + std::to_string(completed->size()) + ",2;";
    upload(*completed, command);
  } catch (const Disconnected&) {
    throw;
  } catch (...) {
    // Leave the instrument on its working disk, as before the write.
    try {
      back_to_working();
    } catch (const Disconnected&) {
      throw;
    } catch (const std::exception&) {
    }
    throw;
  }
  if (!back_to_working()) throw std::runtime_error("error changing working folder to working disk");
}

void RZ870ConnectionHelper::upload(const std::string& setupBytes, const std::string& setupCommand) {
  in_transaction([&] {
    const std::string data = setupCommand + setupBytes;
    connectionInterface->write(data, 3 * connectionInterface->defaultTimeout, false);
    const std::string reply = connectionInterface->read(20000);
    log().warning("Uploaded " + std::to_string(data.size()) + " bytes of setup");
    log().warning("write setup response:", reply);
  });
}

}  // namespace quillon
