#pragma once
// Unpacking a ZIP archive file into a new folder, all or nothing: the
// archive's directory is read and checked first (ZipDirectory.h: names with
// "..", an absolute path, a drive letter or a backslash, a name that is both
// a file and a folder, symbolic links, devices and sockets, encryption,
// unknown methods, the member count, each declared size and their sum), then
// the sum against the disk's free space with a margin, all before anything
// is written; each member is checked again while it inflates (never past its
// declared size, its checksum) and gets the permission bits it carries. A
// refused archive leaves nothing: the new folder goes with everything
// written into it. Files are created through the folder's descriptor, never
// through a link. The archive is read in bounded pieces, so memory never
// follows its size.
#include <filesystem>

#include "update/ZipDirectory.h"

namespace quillon {

// `target` must not exist: it is created, filled, and removed again when the
// archive is refused. Throws std::runtime_error with the reason.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                 const ZipLimits& limits = {});

}  // namespace quillon
