/*
 * Edits two configuration files in memory, line by line, and writes a file back only if its text
 * changed. Each correction reads the whole file, splits it into lines that keep their ends, alters
 * or adds lines, joins them and compares the result with what was read. That comparison works
 * because splitting and joining untouched lines gives back the same bytes.
 */
#include "host/legacyHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/AtomicFile.h"
#include "host/UnicodeText.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    // A directory or other special file leaves ec clear, so it is reported as no such file.
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot read " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(std::make_error_code(std::errc::permission_denied), "cannot read " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + path.string());
  return content;
}

// Lines with their own line ends; the last may have none.
std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    // For "a\nb" the first piece is "a\n"; the second search finds no line end, so end becomes 2,
    // the last index, and "b" is taken whole.
    if (end == std::string::npos) end = content.size() - 1;
    lines.push_back(content.substr(begin, end - begin + 1));
    begin = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

// Same permissions (and, where allowed, owner) as the file it replaces:
// the hotspot configuration holds the network's passphrase.
void rewrite_keeping_mode(const fs::path& path, const std::string& content) {
  // The old mode and owner must be read before the write, which puts new content at the same path.
  // The mask 07777 drops the file type bits from st_mode.
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  write_file_atomically(path, content, old.st_mode & 07777);
  ::chmod(path.c_str(), old.st_mode & 07777);  // the umask may have cut it
  (void)!::chown(path.c_str(), old.st_uid, old.st_gid);
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool ensure_killmode_process(const fs::path& path, std::ostream& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    out << "Error: " << path.string() << " no service file found." << std::endl;
    return false;
  }
  const std::string content = read_whole(path);
  // The text counts wherever it stands and whatever its value, so the next start finds the line
  // added here and writes nothing.
  if (content.find("KillMode=") != std::string::npos) return false;

  const std::string added = "KillMode=process\n";
  std::vector<std::string> lines;
  bool in_service_section = false;
  bool inserted = false;
  for (const std::string& line : split_lines(content)) {
    const std::string stripped = unicode::strip_unicode_space(line);
    // Any header ends the first [Service] section, a repeated [Service] too.
    if (in_service_section && !inserted && starts_with(stripped, "[")) {
      lines.push_back(added);
      inserted = true;
      in_service_section = false;
    }
    if (!inserted && starts_with(stripped, "[Service]")) in_service_section = true;
    lines.push_back(line);
  }
  // Reached when [Service] is the last section, so no later header triggered the insertion.
  if (in_service_section && !inserted) {
    // The directive must stand on a line of its own.
    if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
    lines.push_back(added);
  }
  const std::string updated = join(lines);
  // Without a [Service] section nothing was added, and the file stays as it is.
  if (updated == content) return false;
  rewrite_keeping_mode(path, updated);
  return true;
}

bool disable_TKIP(const fs::path& path) {
  const std::string content = read_whole(path);
  std::vector<std::string> lines = split_lines(content);
  for (std::string& line : lines) {
    // The whole stripped line must equal this text, so indentation does not matter but a commented
    // line is kept. The replacement ends in a line end even if the old line had none.
    if (unicode::strip_unicode_space(line) == "wpa_pairwise=TKIP CCMP") line = "wpa_pairwise=CCMP\n";
  }
  const std::string updated = join(lines);
  if (updated == content) return false;
  rewrite_keeping_mode(path, updated);
  return true;
}

void run_legacy_fixups(const std::string& qg500_serial, const LegacyPaths& paths, std::ostream& out) {
  if (qg500_serial.empty()) return;
  // A missing unit file is only reported and the second correction still runs; an exception here
  // skips it.
  ensure_killmode_process(paths.unit, out);
  disable_TKIP(paths.hostapd);
}

}  // namespace quillon
