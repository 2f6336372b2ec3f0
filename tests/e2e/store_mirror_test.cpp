// The built gateway with automatic download on: a dialled simulator's files
// are mirrored into dav/ in the data folder, the pages' channel "UI" sees
// the progress, and a transfer cut by SIGKILL resumes after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "e2e/E2eWorld.h"
#include "e2e/WsGreeting.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

// Settings handed to World. Both storage-clearing rules are off, so no clearing is asked for while
// a test compares the copies. The empty device list does not shut an instrument out: the tests
// leave it empty and still expect the dialled serial's files.
Json auto_download(const Json& fileTypes) {
  return {{"autoDownload",
           {{"enabled", true},
            {"deleteAfterDownload", false},
            {"filters", {{"fileTypes", fileTypes}, {"devices", Json::array()}, {"startDate", ""}}},
            {"storageClearing",
             {{"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
              {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}}}}}}};
}

// The status column of the row of `path` in database.db, or empty.
std::string row_status(const fs::path& db, const std::string& path) {
  // Empty also stands for a database that cannot be opened or queried yet, so a caller can simply
  // poll again. The query goes by path alone, without the serial: with two instruments holding the
  // same path, the row read could belong to either.
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The gateway may be writing at this moment; wait up to 5 s for its lock instead of failing at
    // once.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT status FROM file WHERE onDevicePath = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      // The text belongs to the statement and is gone after finalize, so it is copied into `out`
      // here.
      if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  // SQLite usually hands out a handle even when opening fails, so the close stands outside the
  // branch. It comes after finalize because a connection with an open statement refuses to close.
  sqlite3_close(h);
  return out;
}

// A file that does not exist yet counts as 0 instead of throwing, which lets a test poll before
// the transfer has created it.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The end of the gateway's debug log, for a failure message.
std::string log_tail(const fs::path& folder) {
  const std::string all = test::read_file(folder / "logs" / "debug.log");
  return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

// Subscribes `client` to the pages' channel "UI".
void subscribe_ui(test::WsTestClient& client) {
  // The greeting is the first message on the socket; left unread, it would be taken for the
  // acknowledgement below.
  take_greeting(client);
  client.send(to_reply_text(Json{{"Channel", "UI"}, {"Requests", Json::array()}}));
  auto ack = client.next(std::chrono::seconds(20));
  ASSERT_TRUE(ack) << "no reply to the subscription";
  ASSERT_EQ(Json::parse(*ack).value("Status", ""), "ok") << *ack;
}

// Counts the recorded read commands that start at exactly this offset. The closing comma matters:
// without it, offset 4096 would also match 40960.
int reads_from(const sim::Instrument& inst, int cluster, long long offset) {
  const std::string prefix = "#D,r,0," + std::to_string(cluster) + "," + std::to_string(offset) + ",";
  int n = 0;
  for (const auto& c : inst.commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(StoreMirror, FilesReachDavByteExactWhileChannelUiShowsTheProgress) {
  World world(auto_download(Json::array({"wav", "rzl"})));
  ASSERT_TRUE(world.start()) << world.gw.output();
  test::WsTestClient client(world.gw.ports().ws);
  // Subscribed before the instrument is dialled, so that no early progress push is missed.
  ASSERT_NO_FATAL_FAILURE(subscribe_ui(client));

  auto inst = world.dial("410", "410021");
  // The copy's name carries the creation time between stem and extension: 2023-12-24 13:05:08
  // becomes _2023-12-24_13-05-08.
  const fs::path copy = world.gw.folder() / "dav" / "410021" / "B2_2023-12-24_13-05-08.WAV";
  bool sawProgress = false, sawDone = false;
  while (!sawDone) {
    auto text = client.next(std::chrono::seconds(60));
    ASSERT_TRUE(text) << "no download status push; " << world.gw.output();
    Json push = Json::parse(*text);
    if (push.value("Request", "") != "downloadFileStatus") continue;
    const Json& r = push["Response"];
    ASSERT_EQ(r.value("serial", ""), "410021") << *text;
    if (r.value("path", "") != "/B2.WAV") continue;
    EXPECT_EQ(r.value("size", 0), 70000) << *text;
    EXPECT_EQ(r.value("dateCreated", ""), "2023-12-24 13:05:08");
    EXPECT_EQ(r.value("davPath", ""), copy.string());
    if (r.value("status", "") == "downloading") {
      EXPECT_TRUE(r.contains("downloadedSize")) << *text;
      EXPECT_FALSE(r.contains("dateDownloaded")) << *text;
      sawProgress = true;
    } else if (r.value("status", "") == "downloaded") {
      // 19 characters is the length of a stamp such as "2023-12-24 13:05:08".
      EXPECT_EQ(r.value("dateDownloaded", "").size(), 19u) << *text;
      EXPECT_FALSE(r.contains("downloadedSize")) << *text;
      sawDone = true;
    }
  }
  EXPECT_TRUE(sawProgress);
  EXPECT_EQ(test::read_file(copy), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
  // The loop above skips pushes for other paths, so the second file's end is read from the
  // database instead.
  ASSERT_TRUE(eventually([&] {
    return row_status(world.gw.folder() / "database.db", "/DIR1/C3.RZL") == "downloaded";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(test::read_file(world.gw.folder() / "dav" / "410021" / "DIR1" / "C3_2023-12-24_13-05-08.RZL"),
            *inst->file_content(sim::Instrument::kSubFolder, "C3.RZL"));
}

// A transfer that fails reaches the pages' channel as "failed" with its
// reason, so the files page stops showing it as downloading.
TEST(StoreMirror, AFailedTransferIsPushedToChannelUiWithItsReason) {
  World world(auto_download(Json::array({"rzl"})));
  ASSERT_TRUE(world.start()) << world.gw.output();
  test::WsTestClient client(world.gw.ports().ws);
  ASSERT_NO_FATAL_FAILURE(subscribe_ui(client));

  // Built without dialling, so the false entry is in place before the gateway can list the folder.
  auto inst = make_instrument("410", "410023");
  // The entry claims 50,000 bytes; its cluster holds 3,000.
  inst->add_raw_entry(sim::Instrument::kWorkingFolder,
                      sim::Instrument::fat_entry("SHORT.RZL", false, sim::Instrument::kA1, 50000));
  world.dialers["410023"] = std::make_unique<sim::TcpDialer>(inst, world.gw.ports().instruments);
  std::optional<Json> failed;
  while (!failed) {
    auto text = client.next(std::chrono::seconds(60));
    ASSERT_TRUE(text) << "no failed status push; " << log_tail(world.gw.folder());
    Json push = Json::parse(*text);
    if (push.value("Request", "") != "downloadFileStatus") continue;
    const Json& r = push["Response"];
    if (r.value("path", "") == "/SHORT.RZL" && r.value("status", "") == "failed") failed = r;
  }
  EXPECT_FALSE(failed->value("reason", "").empty()) << failed->dump();
  // Checked once, without polling: the row must already say "failed" when the push arrives.
  EXPECT_EQ(row_status(world.gw.folder() / "database.db", "/SHORT.RZL"), "failed");
}

TEST(StoreMirror, TransferCutBySigkillResumesFromTheStoredLengthAfterRestart) {
  World world(auto_download(Json::array({"wav"})));
  ASSERT_TRUE(world.start()) << world.gw.output();
  auto inst = make_instrument("410", "410022");
  constexpr long long kBig = 4 << 20;  // many parts, so the kill lands mid-file
  // The returned cluster identifies this file's reads in the command record.
  const int big = inst->add_generated_file(sim::Instrument::kWorkingFolder, "BIG.WAV", kBig);
  world.dialers["410022"] = std::make_unique<sim::TcpDialer>(inst, world.gw.ports().instruments);
  const fs::path copy = world.gw.folder() / "dav" / "410022" / "BIG_2023-12-24_13-05-08.WAV";
  ASSERT_TRUE(eventually([&] { return size_or_zero(copy) > 0; }, std::chrono::seconds(90)))
      << log_tail(world.gw.folder());
  // Killed before the line is hung up, so the gateway cannot notice the disconnect and record an
  // orderly failure. The size is taken afterwards, when the file can no longer grow.
  world.gw.kill_hard();
  world.hang_up("410022");
  const auto kept = size_or_zero(copy);
  ASSERT_GT(kept, 0u);
  // A complete file would leave nothing to resume, and the test would prove nothing.
  ASSERT_LT(kept, static_cast<std::uintmax_t>(kBig));

  ASSERT_TRUE(world.start()) << world.gw.output();
  // The same instrument object is dialled again, so its command record spans both runs and the
  // counts below cover them together.
  world.dialers["410022"] = std::make_unique<sim::TcpDialer>(inst, world.gw.ports().instruments);
  ASSERT_TRUE(eventually([&] { return row_status(world.gw.folder() / "database.db", "/BIG.WAV") == "downloaded"; },
                         std::chrono::seconds(90)))
      << world.gw.output();
  EXPECT_EQ(test::read_file(copy), sim::Instrument::file_content_for("BIG.WAV", kBig));
  EXPECT_EQ(reads_from(*inst, big, 0), 1);  // never started over
  // The resumed read starts at the exact length on disk: with 1,000,000 bytes kept, a read at
  // offset 1000000 must be on record.
  EXPECT_GE(reads_from(*inst, big, static_cast<long long>(kept)), 1);
}

}  // namespace
}  // namespace quillon::e2e
