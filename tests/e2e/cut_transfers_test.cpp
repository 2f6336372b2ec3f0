// Transfers cut mid-file on the built gateway: a ZIP read from the
// instrument and the recorded file break off so that curl, Python and
// unzip see a failure; every failure names its reason in the log, on the
// WebSocket and in the store's push; a copy in transfer can be deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/Subprocess.h"
#include "e2e/E2eWorld.h"
#include "e2e/WsGreeting.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

using sim::Instrument;

constexpr long long kBig = 20971520;  // M20.WAV, 20 MiB

std::string envelope(const std::string& command, const Json& params) {
  return to_reply_text(Json{{"Request", command}, {"Params", params}});
}

std::pair<int, std::string> tool(const std::vector<std::string>& argv) {
  auto r = run_command(argv, std::chrono::seconds(120));
  return {r.started && !r.timed_out ? r.exit_status : -1, r.output + r.error};
}

std::size_t received(const std::shared_ptr<Instrument>& sim, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& c : sim->commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

struct CurlRun {
  int status = -1;
  std::string head;
  std::string output;
  std::filesystem::path body;
};

// One POST through curl, its body kept in `dir` for unzip.
CurlRun curl_post(int port, const std::string& body, const std::filesystem::path& dir, const std::string& name,
                  const std::string& httpVersion = "--http1.1") {
  CurlRun run;
  run.body = dir / name;
  const auto head = (dir / (name + ".head")).string();
  auto [status, output] = tool({"/usr/bin/curl", "-sS", httpVersion, "-o", run.body.string(), "-D", head, "--max-time",
                                "100", "-H", "Content-Type: application/json", "--data-binary", body,
                                "http://127.0.0.1:" + std::to_string(port) + "/"});
  run.status = status;
  run.output = output;
  run.head = test::read_file(head);
  return run;
}

// Python's own HTTP client reading the whole reply: "complete <n>" or the
// error it raises.
std::string python_read(int port, const std::string& body) {
  const std::string script =
      "import sys, http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=100)\n"
      "c.request('POST', '/', body=sys.argv[2], headers={'Content-Type': 'application/json'})\n"
      "r = c.getresponse()\n"
      "try:\n"
      "    print('complete', len(r.read()))\n"
      "except http.client.IncompleteRead as e:\n"
      "    print('IncompleteRead', len(e.partial))\n"
      "except Exception as e:\n"
      "    print('raised', type(e).__name__)\n";
  return tool({"/usr/bin/python3", "-c", script, std::to_string(port), body}).second;
}

class CutTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.start()) << world_.gw.output();
    sim_ = make_instrument("870", serial_);
    big_ = sim_->add_generated_file(Instrument::kWorkingFolder, "M20.WAV", kBig);
    // Slow parts of M20.WAV, so the cut lands mid-file.
    sim::Misbehaviour slow;
    slow.kind = sim::Misbehaviour::Kind::Slow;
    slow.prefix = bigReads();
    slow.bytesPerSecond = 400000;
    sim_->misbehave(slow);
    dialIn();
  }
  // Dials in (again, once the gateway has let go of the last link).
  void dialIn() {
    ASSERT_TRUE(world_.wait_status({serial_}, false));
    world_.dial(sim_);
    ASSERT_TRUE(world_.wait_status({serial_}, true));
    ASSERT_TRUE(world_.wait_results({serial_}));
  }
  std::string bigReads() const { return "#D,r,0," + std::to_string(big_) + ","; }
  // Runs `client` and cuts the link once M20.WAV's parts are being read;
  // the instrument dials in again after the client ended.
  template <class Client>
  auto cut_during(Client client) {
    const std::size_t before = received(sim_, bigReads());
    auto run = std::async(std::launch::async, client);
    EXPECT_TRUE(eventually([&] { return received(sim_, bigReads()) > before; }, std::chrono::seconds(60)));
    world_.hang_up(serial_);
    EXPECT_EQ(run.wait_for(std::chrono::seconds(100)), std::future_status::ready) << "the reply never ended";
    auto result = run.get();
    dialIn();
    return result;
  }

  World world_;
  const std::string serial_ = "870066";
  std::shared_ptr<Instrument> sim_;
  int big_ = 0;
  test::TempDir dir_;
};

TEST_F(CutTransfers, AZipReadFromTheInstrumentIsChunkedAndACutOneFailsInCurlUnzipAndPython) {
  const int port = world_.gw.ports().api;
  // Whole: chunked, the archive's bytes as before.
  const std::string small = envelope("downloadFiles", {{"device", serial_}, {"files", Json::array({"/A1.RZL", "/B2.WAV"})}});
  CurlRun whole = curl_post(port, small, dir_.path(), "whole.zip");
  EXPECT_EQ(whole.status, 0) << whole.output;
  EXPECT_EQ(whole.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << whole.head;
  EXPECT_NE(whole.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << whole.head;
  const auto close = whole.head.find("Connection: close\r\n");
  EXPECT_NE(close, std::string::npos) << whole.head;
  EXPECT_EQ(whole.head.find("Connection:", close + 1), std::string::npos) << "said twice: " << whole.head;
  EXPECT_EQ(tool({"/usr/bin/unzip", "-t", whole.body.string()}).first, 0);

  const std::string cut = envelope("downloadFiles", {{"device", serial_}, {"files", Json::array({"/M20.WAV", "/A1.RZL"})}});
  CurlRun broken = cut_during([&] { return curl_post(port, cut, dir_.path(), "cut.zip"); });
  EXPECT_EQ(broken.status, 18) << broken.output;  // curl's "transfer closed with outstanding read data"
  EXPECT_GT(std::filesystem::file_size(broken.body), 0u);
  EXPECT_LT(std::filesystem::file_size(broken.body), static_cast<std::uintmax_t>(kBig));
  auto [unzipStatus, unzipOut] = tool({"/usr/bin/unzip", "-t", broken.body.string()});
  EXPECT_NE(unzipStatus, 0) << unzipOut;
  EXPECT_TRUE(world_.gw.log_shows("error.log", "Download of /M20.WAV failed: instrument disconnected"))
      << world_.gw.log("error.log");

  const std::string python = cut_during([&] { return python_read(port, cut); });
  EXPECT_EQ(python.rfind("IncompleteRead ", 0), 0u) << python;
}

TEST_F(CutTransfers, ACutRecordedFileFailsInCurlAndPython) {
  const int port = world_.gw.ports().api;
  const std::string body = envelope("downloadCurrentFile", {{"device", serial_}, {"mode", "current"}, {"value", "RZL"}});
  sim_->handle("#1,S1;");
  // Recording: the reply goes on until the link is cut.
  auto cut_recording = [&](auto client) {
    const std::size_t before = received(sim_, "#D,L;");
    auto run = std::async(std::launch::async, client);
    EXPECT_TRUE(eventually([&] { return received(sim_, "#D,L;") >= before + 3; }, std::chrono::seconds(60)));
    world_.hang_up(serial_);
    EXPECT_EQ(run.wait_for(std::chrono::seconds(100)), std::future_status::ready) << "the reply never ended";
    auto result = run.get();
    dialIn();
    return result;
  };
  CurlRun broken = cut_recording([&] { return curl_post(port, body, dir_.path(), "REC"); });
  EXPECT_EQ(broken.status, 18) << broken.output << broken.head;
  EXPECT_NE(broken.head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << broken.head;
  EXPECT_GT(std::filesystem::file_size(broken.body), 0u);
  EXPECT_LE(std::filesystem::file_size(broken.body), 1024u);  // what was recorded, no more
  EXPECT_TRUE(world_.gw.log_shows("error.log", "instrument disconnected")) << world_.gw.log("error.log");

  const std::string python = cut_recording([&] { return python_read(port, body); });
  EXPECT_EQ(python.rfind("IncompleteRead ", 0), 0u) << python;

  // An HTTP/1.0 client gets no chunks: its connection is reset instead of closed.
  CurlRun old = cut_recording([&] { return curl_post(port, body, dir_.path(), "REC10", "--http1.0"); });
  EXPECT_EQ(old.status, 56) << old.output << old.head;  // curl's "failure in receiving network data"
  EXPECT_EQ(old.head.find("Transfer-Encoding"), std::string::npos) << old.head;
  sim_->handle("#1,S0;");
}

// The failure text message of a file reply over the WebSocket.
std::string ws_failure(test::WsTestClient& ws, const std::string& request) {
  std::string text;
  eventually([&] {
    auto message = ws.next(std::chrono::milliseconds(200));
    if (!message || message->rfind("{", 0) != 0) return false;
    Json m = Json::parse(*message);
    if (m.value("Request", "") != request) return false;
    text = m.value("StatusMessage", "");
    return true;
  }, std::chrono::seconds(100));
  return text;
}

TEST_F(CutTransfers, EveryTransferErrorNamesItsReasonInTheLogAndOnTheWebSocket) {
  struct Case {
    const char* what;
    sim::Misbehaviour::Kind kind;
    std::string garbage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the link drops", sim::Misbehaviour::Kind::Drop, "", "instrument disconnected"},
      {"a reply of another kind", sim::Misbehaviour::Kind::Garbage, "#D,r,0,5,0,xx;",
       "instrument answered \"#D,r,0,5,0,xx;\": count field is not a number"},
  };
  const std::string body = envelope("downloadFiles", {{"device", serial_}, {"files", Json::array({"/B2.WAV"})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Misbehaviour bad;
    bad.kind = c.kind;
    bad.prefix = "#D,r,0," + std::to_string(Instrument::kB2) + ",";
    bad.times = 1;
    if (!c.garbage.empty()) bad.garbage = c.garbage;
    sim_->misbehave(bad);
    test::WsTestClient ws(world_.gw.ports().ws);
    ws.send(body);
    const std::string expected = "File transfer failed: Download of /B2.WAV failed: ";
    const std::string failure = ws_failure(ws, "downloadFiles");
    EXPECT_EQ(failure.rfind(expected, 0), 0u) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    EXPECT_TRUE(world_.gw.log_shows("error.log", c.reason)) << world_.gw.log("error.log");
    sim_->behave();
    if (c.kind == sim::Misbehaviour::Kind::Drop) dialIn();
  }
}

// The store's rows of `serial` from the store's file list.
Json store_files(World& world, const std::string& serial) {
  Json entry = entry_of(world.api("getFileListFromQuillon"), serial);
  return entry.is_object() ? entry["files"] : Json::array();
}

Json store_row(World& world, const std::string& serial, const std::string& path) {
  for (const auto& f : store_files(world, serial))
    if (f.value("path", "") == path) return f;
  return nullptr;
}

TEST_F(CutTransfers, AFailedStoreCopyIsPushedWithItsReasonAndCanBeDeleted) {
  test::WsTestClient ws(world_.gw.ports().ws);
  take_greeting(ws);
  // The page's own subscription: the store's channel exists on a fresh gateway.
  ws.send(envelope("subscribeChannel", {{"channel", "UI"}}));
  std::optional<Json> ack;
  ASSERT_TRUE(eventually([&] {
    auto m = ws.next(std::chrono::milliseconds(200));
    if (m && Json::parse(*m).value("Request", "") == "subscribeChannel") ack = Json::parse(*m);
    return ack.has_value();
  }, std::chrono::seconds(20)));
  EXPECT_EQ((*ack)["Status"], "ok") << ack->dump();

  sim::Misbehaviour bad;
  bad.kind = sim::Misbehaviour::Kind::Garbage;
  bad.prefix = "#D,r,0," + std::to_string(Instrument::kB2) + ",";
  bad.garbage = "#D,r,0,5,0,xx;";
  sim_->misbehave(bad);
  ASSERT_EQ(world_.api("syncToQuillon", {{"device", serial_}, {"value", Json::array({"/B2.WAV"})}})["Status"], "ok");
  std::optional<Json> failed;
  ASSERT_TRUE(eventually([&] {
    auto text = ws.next(std::chrono::milliseconds(200));
    if (!text) return false;
    Json push = Json::parse(*text);
    if (push.value("Request", "") != "downloadFileStatus") return false;
    if (push["Response"].value("status", "") == "failed") failed = push["Response"];
    return failed.has_value();
  }, std::chrono::seconds(60)));
  EXPECT_NE(failed->value("reason", "").find("instrument answered"), std::string::npos) << failed->dump();
  sim_->behave();
  // The store's list names the same reason, for a page opened after the push.
  const Json listed = store_row(world_, serial_, "/B2.WAV");
  EXPECT_EQ(listed.value("status", ""), "failed") << listed.dump();
  EXPECT_EQ(listed.value("reason", ""), failed->value("reason", "")) << listed.dump();

  // Deleted by the path its push named.
  const std::string copy = failed->value("davPath", "");
  Json reply = world_.api("deleteFilesFromQuillon", {{"device", serial_}, {"value", Json::array({copy})}});
  EXPECT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(store_row(world_, serial_, "/B2.WAV").value("status", ""), "deleted");
}

TEST_F(CutTransfers, ACopyBeingStoredIsStoppedAndDeleted) {
  ASSERT_EQ(world_.api("syncToQuillon", {{"device", serial_}, {"value", Json::array({"/M20.WAV"})}})["Status"], "ok");
  Json row;
  ASSERT_TRUE(eventually([&] {
    row = store_row(world_, serial_, "/M20.WAV");
    if (!row.is_object() || row.value("status", "") != "downloading") return false;
    std::error_code ec;
    return std::filesystem::file_size(row["davPath"].get<std::string>(), ec) > 0 && !ec;
  }, std::chrono::seconds(60))) << row.dump();
  const std::string copy = row["davPath"];
  Json reply = world_.api("deleteFilesFromQuillon", {{"device", serial_}, {"value", Json::array({copy})}});
  EXPECT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_NE(reply.dump().find("Transfers stopped, copies removed"), std::string::npos) << reply.dump();
  // The transfer ended before the reply: no later part re-creates the copy.
  EXPECT_TRUE(world_.gw.log_shows("error.log", "the copy was deleted during its transfer")) << world_.gw.log("error.log");
  EXPECT_FALSE(std::filesystem::exists(copy));
  // Still on the instrument: its row says "deleted", so it is not fetched again.
  EXPECT_EQ(store_row(world_, serial_, "/M20.WAV").value("status", ""), "deleted") << store_files(world_, serial_).dump();
}

}  // namespace
}  // namespace quillon::e2e
