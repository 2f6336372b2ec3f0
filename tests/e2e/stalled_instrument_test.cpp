// An instrument that stops answering (the simulator program stopped with
// SIGSTOP): stored copies are still served from the store alone, what
// needs the instrument fails with its reason, and a transfer cut by the
// stall says the link timed out. A folder block the gateway cannot read
// is named in getFileList's reply.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "core/Subprocess.h"
#include "e2e/E2eWorld.h"
#include "e2e/SimProgram.h"
#include "support/TestSupport.h"

namespace quillon::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::pair<int, std::string> tool(const std::vector<std::string>& argv) {
  auto r = run_command(argv, std::chrono::seconds(120));
  return {r.started && !r.timed_out ? r.exit_status : -1, r.output + r.error};
}

struct CurlRun {
  int status = -1;
  std::string output;
  std::string head;
  std::filesystem::path body;
  double seconds = 0;
};

CurlRun curl_post(int port, const Json& envelope, const std::filesystem::path& dir, const std::string& name) {
  CurlRun run;
  run.body = dir / name;
  const auto head = (dir / (name + ".head")).string();
  const auto started = Clock::now();
  auto [status, output] =
      tool({"/usr/bin/curl", "-sS", "--http1.1", "-o", run.body.string(), "-D", head, "--max-time", "60", "-H",
            "Content-Type: application/json", "--data-binary", to_reply_text(envelope),
            "http://127.0.0.1:" + std::to_string(port) + "/"});
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.status = status;
  run.output = output;
  run.head = test::read_file(head);
  return run;
}

Json request(const std::string& command, const Json& params) { return {{"Request", command}, {"Params", params}}; }

class StalledInstrument : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.start()) << world_.gw.output();
    sim_ = std::make_unique<SimProgram>(std::vector<std::string>{
        "--type", "870", "--serial", serial_, "--port", std::to_string(world_.gw.ports().instruments), "--file",
        "M20.WAV:20971520"});
    ASSERT_TRUE(world_.wait_status({serial_}, true)) << world_.gw.log("error.log");
  }
  void TearDown() override {
    if (sim_) sim_->stop();
  }
  // Stores the files through the store's own queue and waits until each is complete.
  void store(const std::vector<std::string>& paths) {
    ASSERT_EQ(world_.api("syncToQuillon", {{"device", serial_}, {"value", paths}})["Status"], "ok");
    Json files;
    ASSERT_TRUE(eventually([&] {
      Json entry = entry_of(world_.api("getFileListFromQuillon"), serial_);
      if (!entry.is_object()) return false;
      files = entry["files"];
      std::size_t done = 0;
      for (const auto& f : files) done += f.value("status", "") == "downloaded";
      return done == paths.size();
    }, std::chrono::seconds(60))) << files.dump() << world_.gw.log("error.log");
  }

  World world_;
  const std::string serial_ = "870088";
  std::unique_ptr<SimProgram> sim_;
  test::TempDir dir_;
};

TEST_F(StalledInstrument, StoredCopiesAreServedWithoutItAndTheRestFailWithTheirReason) {
  store({"/A1.RZL", "/B2.WAV"});
  sim_->pause();
  const int port = world_.gw.ports().api;

  // All stored: complete, with its length, and nothing waits for the instrument.
  CurlRun stored = curl_post(port, request("downloadFiles", {{"device", serial_}, {"files", {"/A1.RZL", "/B2.WAV"}}}),
                             dir_.path(), "stored.zip");
  EXPECT_EQ(stored.status, 0) << stored.output;
  EXPECT_LT(stored.seconds, 3.0) << "the stored copies waited for the instrument";
  EXPECT_NE(stored.head.find("Content-Length: "), std::string::npos) << stored.head;
  auto [unzipStatus, unzipOut] = tool({"/usr/bin/unzip", "-t", stored.body.string()});
  EXPECT_EQ(unzipStatus, 0) << unzipOut;
  EXPECT_NE(unzipOut.find("testing: A1.RZL"), std::string::npos) << unzipOut;
  EXPECT_NE(unzipOut.find("testing: B2.WAV"), std::string::npos) << unzipOut;

  // A stored copy and one only the instrument holds: the stored one is sent
  // first, then the reply breaks off (a failed member fails the archive)
  // and the failure names the file and why.
  CurlRun mixed =
      curl_post(port, request("downloadFiles", {{"device", serial_}, {"files", {"/DIR1/C3.RZL", "/A1.RZL"}}}),
                dir_.path(), "mixed.zip");
  EXPECT_EQ(mixed.status, 18) << mixed.output << mixed.head;  // curl's "transfer closed with outstanding read data"
  const std::string body = test::read_file(mixed.body);
  EXPECT_EQ(body.find("A1.RZL"), 30u) << "the stored copy is the first member";
  EXPECT_GE(body.size(), 3000u);
  EXPECT_EQ(body.find("C3.RZL"), std::string::npos);
  EXPECT_TRUE(world_.gw.log_shows("error.log", "Download of /DIR1/C3.RZL failed: the instrument's folder could not be read: "))
      << world_.gw.log("error.log");
  const std::string log = world_.gw.log("error.log");
  const auto line = log.find("Download of /DIR1/C3.RZL failed");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("timed out"), std::string::npos) << log;

  // One file that needs the instrument: the JSON reply says why it cannot be sent.
  const Json single =
      world_.api("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/DIR1/C3.RZL"}});
  EXPECT_EQ(single.value("StatusMessage", "").rfind("the instrument's folder could not be read: ", 0), 0u)
      << single.dump();
  sim_->resume();
}

TEST_F(StalledInstrument, AStallDuringAFileDownloadSaysTheLinkTimedOut) {
  const int port = world_.gw.ports().api;
  auto run = std::async(std::launch::async, [&] {
    return curl_post(port, request("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/M20.WAV"}}),
                     dir_.path(), "M20.WAV");
  });
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(dir_.path() / "M20.WAV", ec) > 300000 && !ec;
  }, std::chrono::seconds(60)));
  sim_->pause();
  const auto stopped = Clock::now();
  // The transfer ends with the link's time-out (15 s for a part read; the
  // link is given up after 30 s of silence when polling commands queue
  // ahead of the part), and its failure says so, not "disconnected" alone.
  EXPECT_TRUE(world_.gw.log_shows("error.log", "Download of M20.WAV failed: ", std::chrono::seconds(40)))
      << world_.gw.log("error.log");
  const double took = std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_LT(took, 36.0);
  const std::string log = world_.gw.log("error.log");
  const auto line = log.find("Download of M20.WAV failed: ");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("link timed out after "), std::string::npos) << log;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(run.get().status, 0);  // the reply ended short of its length
  sim_->resume();
}

TEST(FolderBlock, AFolderTheGatewayCannotReadIsNamedInTheReply) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  auto sim = make_instrument("870", "870089");
  sim::Misbehaviour bad;
  bad.kind = sim::Misbehaviour::Kind::Garbage;
  bad.prefix = "#D,r,0," + std::to_string(sim::Instrument::kWorkingFolder) + ",";
  bad.garbage = "#D,r,0,5,0,xx;";
  sim->misbehave(bad);
  world.dial(sim);
  ASSERT_TRUE(world.wait_status({"870089"}, true));
  const Json reply = world.api("getFileList", {{"devices", Json::array({"870089"})}});
  EXPECT_EQ(reply["Status"], "error") << reply.dump();
  const std::string message = reply.value("StatusMessage", "");
  EXPECT_EQ(message.rfind("870089 failed to get file list: ", 0), 0u) << reply.dump();
  EXPECT_NE(message.find("not a number"), std::string::npos) << reply.dump();
}

}  // namespace
}  // namespace quillon::e2e
