/*
 * Turns a URL path into a file below a root folder and names its content type. The path is decoded
 * once, split at '/' and checked segment by segment before the file system is touched. The
 * canonical paths are compared after that, which catches what the text cannot show, such as a
 * symlink leading out. A refused path and a missing file give the same empty result.
 */
#include "web/StaticFiles.h"

#include <map>
#include <system_error>

namespace quillon {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool acceptable_segment(const std::string& segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (unsigned char c : segment) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  return true;
}

// Compares whole components: under /srv/static, the candidate /srv/static2/a fails at "static2",
// where a plain text prefix would match. The root itself is refused, since a component must
// remain.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return c != candidate.end();
}

}  // namespace

std::optional<std::string> percent_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" ends too early, while "%41" has i + 2 = 2 below 3 and gives
    // 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<fs::path> resolve_static_file(const fs::path& root, const std::string& urlPath) {
  auto decoded = percent_decode(urlPath);
  if (!decoded) return std::nullopt;
  fs::path relative;
  std::size_t start = 0;
  // The <= lets a trailing '/' yield a last, empty segment: "css/" gives "css", then "", which is
  // refused.
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    const std::string segment = decoded->substr(start, end - start);
    if (!acceptable_segment(segment)) return std::nullopt;
    relative /= segment;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(realRoot / relative, ec);
  if (ec || !inside(realRoot, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"}};
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace quillon
