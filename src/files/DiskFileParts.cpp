#include "files/DiskFileParts.h"

#include <fstream>
#include <stdexcept>

namespace quillon {

void read_disk_file_parts(const std::filesystem::path& source, std::uint64_t expected,
                          const std::function<void(std::string part)>& sink, std::size_t partBytes) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  std::uint64_t done = 0;
  while (done < expected) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(partBytes, expected - done));
    std::string part(wanted, '\0');
    in.read(part.data(), static_cast<std::streamsize>(wanted));
    if (in.bad()) throw std::runtime_error("cannot read " + source.string());
    part.resize(static_cast<std::size_t>(in.gcount()));
    done += part.size();
    if (!part.empty()) sink(std::move(part));
    if (in.eof() && done < expected)
      throw std::runtime_error(source.filename().string() + " ends after " + std::to_string(done) + " of " +
                               std::to_string(expected) + " bytes");
  }
}

}  // namespace quillon
