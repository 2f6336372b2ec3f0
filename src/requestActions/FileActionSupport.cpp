#include "requestActions/FileActionSupport.h"

#include <thread>

#include "Device/protocol/CommandNames.h"

namespace quillon {

FileAction::FileAction(std::string_view className, std::shared_ptr<PartSizeChooser> dsc,
                       std::shared_ptr<autoDownloader> davIn, DeviceActionServices services)
    : DeviceAction(className, std::move(dsc), std::move(services)), dav(std::move(davIn)) {}

std::shared_ptr<Device> FileAction::find_instrument(const Json& device) const {
  if (device.is_null()) return nullptr;
  for (const auto& instrument : services_.instruments()) {
    if (instrument && device_equals(*instrument, device)) return instrument;
  }
  return nullptr;
}

void FileAction::guarded(const char* what, const std::function<void()>& body) const {
  try {
    body();
  } catch (const std::exception& e) {
    log().error(what, e.what());
    throw;
  }
}

long long working_folder(connectionHelper& connection) {
  auto working = connection.getWorkingDisk();
  if (!working) throw std::runtime_error("no reply to the working folder query: " + connectionHelper::last_failure());
  return parse_whole_number(working->second);
}

FolderTree read_tree(connectionHelper& connection, LoggerClass* log) {
  FolderParser parser(working_folder(connection), connection, "", {}, log);
  return parser.parseFolder();
}

bool path_acceptable(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.size() > 4096) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto cut = rest.find('/');
    const std::string_view piece = rest.substr(0, cut);
    if (piece.empty() || piece == "." || piece == ".." || !command_name_allowed(piece) ||
        piece.find('\\') != std::string_view::npos)
      return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

bool on_instrument(const std::string& serial, const std::string& path) {
  if (!path_acceptable(path)) return false;
  try {
    return FolderParser::isFileAvailable(serial, path);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> text_list(const Json& value, const std::string& message) {
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array() || value.size() > kMaxNamesPerRequest) throw requestException(message);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) throw requestException(message);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string serial_text(const Json& device) {
  if (device.is_string()) return device.get<std::string>();
  if (device.is_number_integer() || device.is_number_unsigned()) return device.dump();
  return printed_value(device);
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool JobSlots::start(std::function<void()> body) {
  if (running_->fetch_add(1) >= limit_) {
    running_->fetch_sub(1);
    return false;
  }
  std::thread([running = running_, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // The body reports its own failures; nothing may leave the thread.
    }
    running->fetch_sub(1);
  }).detach();
  return true;
}

}  // namespace quillon
