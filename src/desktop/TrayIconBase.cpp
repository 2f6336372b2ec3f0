/*
 * Completes the settings once at construction and builds the actions the front-ends share on top
 * of them. The default folder functions go to the configuration at each call, so opening the
 * folder uses the value current at that moment. Path normalising is pure text work and does not
 * touch the file system.
 */
#include "desktop/TrayIconBase.h"

#include <vector>

#include "core/BuildParams.h"
#include "core/Config.h"
#include "core/HostHelpers.h"
#include "core/Logger.h"

namespace quillon {

namespace {

DesktopSettings resolved(DesktopSettings s) {
  // Must come first: the choice of shell below depends on the system name.
  if (s.system.empty()) s.system = running_system_name();
  if (s.assets.empty()) s.assets = getAssetsPath();
  if (!s.shell) s.shell = system_shell(s.system);
  if (!s.store_folder) {
    s.store_folder = [] {
      Json store = config().get("autoDownload");
      if (store.is_object() && store.contains("path") && store["path"].is_string()) return store["path"].get<std::string>();
      return std::string(".");
    };
  }
  if (!s.save_store_folder) {
    s.save_store_folder = [](const std::string& path) {
      Json store = config().get("autoDownload", Json::object());
      // A value that is not an object is replaced; an existing object keeps its other keys, since
      // only "path" is changed before it is written back.
      if (!store.is_object()) store = Json::object();
      store["path"] = path;
      config().edit([&](Json& data) {
        if (!data.contains("app") || !data["app"].is_object()) data["app"] = Json::object();
        data["app"]["autoDownload"] = store;
      });
      config().save_config();
    };
  }
  return s;
}

std::string icon_path(const DesktopSettings& s) {
  return (s.assets / "static" / "images" / (s.system == "darwin" ? "favicon_mac.png" : "favicon.png")).string();
}

}  // namespace

// iconPath is declared before settings_ and so initialised first. It therefore works on a resolved
// copy, and the move out of settings has to wait for the last initialiser.
TrayIconBase::TrayIconBase(NotifierInterface* notifier, FinishProgramManager* finish_manager, std::string address,
                           DesktopSettings settings)
    : notifier(notifier),
      finish_manager(finish_manager),
      address(std::move(address)),
      iconPath(icon_path(resolved(settings))),
      settings_(resolved(std::move(settings))) {}

LoggerClass& TrayIconBase::log() const { return settings_.log ? *settings_.log : logger(); }

void TrayIconBase::open_browser() {
  if (!can_open_browser()) return;
  settings_.shell->open_url(address);
}

void TrayIconBase::open_folder() {
  const std::string path = settings_.store_folder();
  if (settings_.system == "windows") {
    settings_.shell->open_folder(windows_normal_path(path));
  } else if (settings_.system == "darwin") {
    settings_.shell->open_folder(path);
  }
}

// Resolves "." and ".." by keeping a stack of parts. "C:/a/../../b" has lead "C:" and is absolute:
// "a" is pushed and popped, the second ".." is dropped at the root, giving "C:\b". A relative
// "../x" keeps its "..", and "" becomes ".".
std::string windows_normal_path(const std::string& path) {
  std::string text = path;
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  std::string lead;
  std::size_t start = 0;
  if (text.size() >= 2 && text[1] == ':') {
    lead = text.substr(0, 2);
    start = 2;
  }
  const bool absolute = start < text.size() && text[start] == '\\';
  std::vector<std::string> parts;
  std::size_t i = start;
  while (i <= text.size()) {
    std::size_t next = text.find('\\', i);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(i, next - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out = lead + (absolute ? "\\" : "");
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  return out.empty() ? "." : out;
}

}  // namespace quillon
