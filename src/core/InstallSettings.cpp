#include "core/InstallSettings.h"

#include <fstream>

namespace quillon {

InstallSettings::InstallSettings(const std::filesystem::path& file) : file_(file) {
  std::ifstream in(file);
  if (!in) {
    problem_ = "installation settings file " + file.string() + " not found";
    return;
  }
  try {
    Json parsed = Json::parse(in);
    if (!parsed.is_object()) {
      problem_ = "installation settings file " + file.string() + " does not hold a JSON object";
      return;
    }
    values_ = std::move(parsed);
  } catch (const std::exception& e) {
    problem_ = "installation settings file " + file.string() + " is not valid JSON: " + e.what();
  }
}

std::optional<std::string> InstallSettings::text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<long long> InstallSettings::port(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number_integer()) return std::nullopt;
  const long long value = it->get<long long>();
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

std::vector<std::string> InstallSettings::list(const std::string& key) const {
  std::vector<std::string> out;
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string InstallSettings::missing_message(const std::string& key) const {
  std::string where = file_.empty() ? "the installation settings file" : file_.string();
  return "the installation setting \"" + key + "\" is not set in " + where;
}

}  // namespace quillon
