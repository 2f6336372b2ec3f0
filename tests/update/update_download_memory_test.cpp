// The update archive goes to disk as it arrives: a 64 MiB archive from a
// loopback HTTPS endpoint raises the peak resident memory of the process by
// a small part of its size (an archive held whole would raise it by more
// than its size).
#include <gtest/gtest.h>

#include <fstream>

#include "update/UpdateTestServer.h"
#include "update/updateDownloader.h"

// Freed memory is reused at once, as without the address checker, so the
// resident memory shows what the download holds and not the checker's
// quarantine of freed blocks.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::ZipBuilder;

// A figure of /proc/self/status (VmRSS; VmHWM, the peak since the last reset) in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// False where the kernel does not let the peak be reset.
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5" << std::flush;
  return out.good();
}

TEST(UpdateDownloadMemory, ALargeArchiveIsNotHeldInMemory) {
  test::LoopbackEndpoint endpoint;
  const Json manifest = {
      {"version", "1.5.0"},
      {"platforms", {{"linux", {{"x64", {{"url", endpoint.server.url("/big.zip")}, {"updaterHash", "00"}}}}}}}};
  endpoint.server.set("/update.json", to_reply_text(manifest));
  // A first, small download brings in what every download uses once (TLS,
  // the client, the threads); the large one is measured after it.
  endpoint.server.set("/big.zip", ZipBuilder().add({"updater", "u", 0100644, false}).bytes());
  EventManager em;
  updateDownloader downloader(em, endpoint.settings, std::make_shared<ManifestCache>());
  ASSERT_EQ(downloader.download(), DownloadState::downloading);
  ASSERT_TRUE(downloader.wait_until_idle(std::chrono::seconds(60)));
  ASSERT_EQ(downloader.dwnlStatus(), DownloadState::downloaded);

  std::uint64_t archive_bytes = 0;
  {
    ZipBuilder big;
    for (int i = 0; i < 4; ++i) big.add({"part" + std::to_string(i), std::string(16 << 20, char('a' + i)), 0100644, false});
    std::string bytes = big.bytes();
    archive_bytes = bytes.size();
    endpoint.server.set("/big.zip", std::move(bytes));
  }
  if (!reset_peak_memory()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  const std::uint64_t resident = status_bytes("VmRSS");
  ASSERT_EQ(downloader.download(), DownloadState::downloading);
  ASSERT_TRUE(downloader.wait_until_idle(std::chrono::seconds(60)));
  ASSERT_EQ(downloader.dwnlStatus(), DownloadState::downloaded);
  const std::uint64_t rise = status_bytes("VmHWM") - resident;
  EXPECT_LT(rise, archive_bytes / 8) << "peak rose by " << (rise >> 20) << " MiB";
  const fs::path folder = endpoint.settings.update_path;
  EXPECT_EQ(fs::file_size(folder / "part3"), std::uint64_t{16} << 20);
  EXPECT_EQ(fs::file_size(folder / "update.zip"), archive_bytes);
}

}  // namespace
}  // namespace quillon
