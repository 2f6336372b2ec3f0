#include "autoFileDownload/StorePaths.h"

#include <stdexcept>
#include <vector>

namespace quillon {
namespace {

// The components of "/A/B/NAME.EXT", each checked.
std::vector<std::string> device_components(const std::string& onDevicePath) {
  if (onDevicePath.empty() || onDevicePath.front() != '/') {
    throw std::invalid_argument("instrument path does not begin with /: " + onDevicePath);
  }
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= onDevicePath.size()) {
    std::size_t end = onDevicePath.find('/', start);
    if (end == std::string::npos) end = onDevicePath.size();
    std::string part = onDevicePath.substr(start, end - start);
    if (!store_component_ok(part)) throw std::invalid_argument("refused name in instrument path: " + onDevicePath);
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::filesystem::path serial_folder(const std::filesystem::path& root, const std::string& serial) {
  if (!store_component_ok(serial)) throw std::invalid_argument("refused instrument serial for the store");
  return root / serial;
}

}  // namespace

bool store_component_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoreNameLength || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string stored_name(std::string_view fileName, std::string_view dateCreated) {
  std::string when(dateCreated);
  for (char& c : when) {
    if (c == ' ') c = '_';
    else if (c == ':') c = '-';
  }
  const std::size_t dot = fileName.find('.');
  std::string stem(fileName.substr(0, dot));
  std::string ext;
  if (dot != std::string_view::npos) {
    std::string_view rest = fileName.substr(dot + 1);
    ext = std::string(rest.substr(0, rest.find('.')));
  }
  return stem + "_" + when + "." + ext;
}

bool lies_under(const std::filesystem::path& root, const std::filesystem::path& p) {
  const auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
  const auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(p));
  auto ri = r.begin();
  auto ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    if (ri->empty()) continue;  // a trailing separator
    if (ci == c.end() || *ri != *ci) return false;
  }
  return ci != c.end();
}

std::filesystem::path store_copy_folder(const std::filesystem::path& root, const std::string& serial,
                                        const std::string& onDevicePath) {
  auto parts = device_components(onDevicePath);
  std::filesystem::path folder = serial_folder(root, serial);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= parts[i];
  folder = folder.lexically_normal();
  if (!lies_under(root, folder)) throw std::invalid_argument("store folder leaves the store: " + folder.string());
  return folder;
}

std::filesystem::path store_copy_path(const std::filesystem::path& root, const std::string& serial,
                                      const std::string& onDevicePath, const std::string& dateCreated) {
  auto parts = device_components(onDevicePath);
  const std::string name = stored_name(parts.back(), dateCreated);
  if (!store_component_ok(name)) throw std::invalid_argument("refused stored name for " + onDevicePath);
  auto p = (store_copy_folder(root, serial, onDevicePath) / name).lexically_normal();
  if (!lies_under(root, p)) throw std::invalid_argument("stored copy leaves the store: " + p.string());
  return p;
}

}  // namespace quillon
