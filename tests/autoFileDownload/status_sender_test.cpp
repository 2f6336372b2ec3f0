// The download status push: the message forms per status and the hold-back
// of "downloading" pushes per copy.
#include "autoFileDownload/StoreTestSupport.h"
#include "autoFileDownload/statusSender.h"

namespace quillon::test {
namespace {

// The clock is the plain member now, read by the sender through a callback, so a test moves time
// by assigning to it and never has to sleep.
struct SenderTest : ::testing::Test {
  TempDir data;
  CaptureLog log;
  double now = 1000.0;
  std::vector<std::pair<std::string, std::string>> sent;  // (text, channel)
  // Both callbacks reach into the fixture and the log is passed by address. The sender is
  // therefore declared last: the members it uses exist before it and are destroyed after it.
  Sender sender{[this](std::string text, std::string channel) { sent.emplace_back(text, channel); },
                [this] { return now; }, &log};

  // The copy's path is built from the name, so two names stand for two copies. Nothing is written
  // to disk here; a test that wants a copy with a size must create the file itself.
  File record(const std::string& status, const std::string& name = "REC") {
    File f;
    f.id = 1;
    f.onDevicePath = "/" + name + ".RZL";
    f.date_created = "2024-03-05 14:07:08";
    f.device_serial = "12345";
    f.davPath = (data / (name + "_2024-03-05_14-07-08.RZL")).string();
    f.onDeviceSize = 3000;
    f.status = status;
    if (status == "downloaded") f.dateDownloaded = "2024-03-05 14:07:09.123456";
    return f;
  }
  Json last() { return Json::parse(sent.back().first); }
};

TEST_F(SenderTest, EachStatusCarriesItsOwnEntries) {
  write_file(data / "REC_2024-03-05_14-07-08.RZL", std::string(700, 'x'));
  struct Case {
    const char* status;
    Json extra;  // the entries after "status"
  };
  // The expected 700 is the size of the file written above, not the record's onDeviceSize of 3000.
  // The completion time 14:07:09.123456 of the record is expected as 14:07:09, without its
  // fraction.
  const Case cases[] = {
      {"downloading", Json{{"downloadedSize", 700}}},
      {"current", Json{{"downloadedSize", 700}}},
      {"disconnected", Json{{"downloadedSize", 700}}},
      {"downloaded", Json{{"dateDownloaded", "2024-03-05 14:07:09"}}},
      {"deleted", Json::object()},
      {"failed", Json::object()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    // Ten seconds is more than the four-second hold-back, so no case depends on the push before
    // it.
    now += 10;
    sender.send_status(record(k.status));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().second, "UI");
    Json expected = Json::object();
    expected["Request"] = "downloadFileStatus";
    Json r = {{"serial", "12345"}, {"path", "/REC.RZL"}, {"size", 3000}, {"dateCreated", "2024-03-05 14:07:08"},
              {"davPath", record(k.status).davPath}, {"status", k.status}};
    for (auto it = k.extra.begin(); it != k.extra.end(); ++it) r[it.key()] = it.value();
    expected["Response"] = r;
    // The whole text is compared, so a change in the serialised form fails even where the values
    // agree.
    EXPECT_EQ(sent.back().first, to_reply_text(expected));
    EXPECT_TRUE(log.has(LoggerClass::Level::Info, sent.back().first));
  }
  // No copy yet: the size is 0.
  sender.send_status(record("current", "NEW"));
  EXPECT_EQ(last()["Response"]["downloadedSize"], 0);
  // A failed, skipped or disconnected transfer tells why, last.
  for (const char* status : {"failed", "skipped", "disconnected"}) {
    File f = record(status);
    f.reason = "No disk space left.";
    sender.send_status(f);
    EXPECT_EQ(last()["Response"]["status"], status);
    EXPECT_EQ(last()["Response"]["reason"], "No disk space left.") << sent.back().first;
  }
}

// Progress of one copy is held back; a change of its state never is, so a
// resume after a cut is seen at once.
TEST_F(SenderTest, DownloadingPushesOfOneCopyAreHeldBackForFourSeconds) {
  struct Step {
    double at;
    const char* status;
    const char* name;
    bool sent;
  };
  // REC goes out at 0.0, so 1.0 and 3.9 are held back and 4.0, exactly four seconds later, is
  // sent. OTHER has its own timing. At 6.0 only two seconds have passed since 4.0, yet the push
  // goes out because other states came between; the same holds for 7.6 after the cut at 7.5, and
  // 11.6 is again four seconds later.
  const Step steps[] = {
      {0.0, "downloading", "REC", true},  {1.0, "downloading", "REC", false}, {1.0, "downloading", "OTHER", true},
      {3.9, "downloading", "REC", false}, {4.0, "downloading", "REC", true},  {4.5, "current", "REC", true},
      {5.0, "current", "REC", true},      {5.1, "downloaded", "REC", true},   {6.0, "downloading", "REC", true},
      {7.0, "downloading", "REC", false}, {7.5, "disconnected", "REC", true}, {7.6, "downloading", "REC", true},
      {8.0, "downloading", "REC", false}, {11.6, "downloading", "REC", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.status + " " + s.name);
    now = 1000.0 + s.at;
    // A held-back push shows only in the number of messages, which then stays the same.
    const auto before = sent.size();
    sender.send_status(record(s.status, s.name));
    EXPECT_EQ(sent.size() > before, s.sent);
  }
}

TEST_F(SenderTest, EventWithoutARecordFailsAndSendsNothing) {
  EventArgs args;
  args.kwargs.emplace_back("downloadProcess", std::any());
  EXPECT_THROW(sender.send_status(args), std::invalid_argument);
  args.kwargs.emplace_back("file", std::any(record("deleted")));
  sender.send_status(args);
  // One message in total comes from the second call, which also proves that the throwing call sent
  // nothing.
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace quillon::test
