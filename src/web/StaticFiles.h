#pragma once
// Files of the static folder by URL path. Only a regular file that stays
// inside the folder (after percent-decoding, with symlinks resolved) is
// served; anything else is "not found".
#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

// `urlPath` is the part after "/static/", still percent-encoded, without a
// query. Empty, ".", "..", NUL, backslash or control characters in any
// segment give none.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root, const std::string& urlPath);

// Percent-decoding of a URL path; none for a malformed escape.
std::optional<std::string> percent_decode(const std::string& text);

// The reply's content type by file name extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace quillon
