#pragma once
// Whether a configuration that a client asks for can be used by its readers:
// each setting that has a built-in default keeps the kind of that default
// (ports within 1-65535), and the store folder stays where the process may
// write. Checked before anything is saved.
#include <filesystem>
#include <optional>
#include <string>

#include "core/JsonText.h"

namespace quillon {

// The first problem of `candidate` (the whole configuration), as a text for
// the client, or nothing when it is usable. `defaults` are the built-in
// defaults; `data_folder` is where a store folder may always lie.
std::optional<std::string> config_problem(const Json& candidate, const Json& defaults,
                                          const std::filesystem::path& data_folder);

// The problem of one store folder text, or nothing: an absolute path without
// "." or ".." parts or control characters, inside `data_folder` or where the
// process may write (the folder or its nearest existing parent).
std::optional<std::string> store_folder_problem(const Json& path, const std::filesystem::path& data_folder);

}  // namespace quillon
