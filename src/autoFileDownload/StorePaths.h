#pragma once
// Where a stored copy lies: <store>/<serial>/<folders>/<stored name>, built
// only from names that pass the component check and always inside the store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

inline constexpr std::size_t kMaxStoreNameLength = 255;

// A path component from outside: non-empty, not "." or "..", no "/", "\",
// NUL or control bytes, at most kMaxStoreNameLength bytes.
bool store_component_ok(std::string_view name);

// NAME_2024-03-05_14-07-08.EXT: the name up to its first ".", "_", the
// creation time with "-" and "_", ".", then the name after its first "." up
// to a second "." (empty without one).
std::string stored_name(std::string_view fileName, std::string_view dateCreated);

// The copy's path for `onDevicePath` ("/DIR/NAME.EXT") of `serial`, created
// `dateCreated` ("%Y-%m-%d %H:%M:%S"); throws std::invalid_argument naming
// the refused part when a component fails the check or the result would
// leave the store.
std::filesystem::path store_copy_path(const std::filesystem::path& storeRoot, const std::string& serial,
                                      const std::string& onDevicePath, const std::string& dateCreated);

// The folder of that copy.
std::filesystem::path store_copy_folder(const std::filesystem::path& storeRoot, const std::string& serial,
                                        const std::string& onDevicePath);

// Whether `p` lies inside `root` once both are resolved.
bool lies_under(const std::filesystem::path& root, const std::filesystem::path& p);

}  // namespace quillon
