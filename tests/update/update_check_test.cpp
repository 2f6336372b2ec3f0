// The update check against a loopback HTTPS endpoint signed by a test CA:
// version syntax and order, the offered and critical versions, the shared
// manifest cache, and the ways the endpoint can fail.
#include <gtest/gtest.h>

#include <atomic>

#include "core/Constants.h"
#include "core/Logger.h"
#include "update/UpdateTestServer.h"
#include "update/updateChecker.h"

namespace quillon {
namespace {

using test::Route;
using test::TempDir;

// Parsing skips leading blanks and stops at the next white space, so "1.4.2\n.abc1234" gives {1,
// 4, 2}. Each part is then read as a signed integer: "04" becomes 4 and "-2" stays negative.
TEST(UpdateVersion, ParsesTheLeadingWordOfDottedIntegers) {
  struct Case {
    const char* text;
    Version parsed;
  };
  const Case cases[] = {
      {"1.4.2", {1, 4, 2}},     {"1.04", {1, 4}},          {"  1.4.2 build 7", {1, 4, 2}},
      {"1.4.2\n.abc1234", {1, 4, 2}}, {"+1.-2", {1, -2}}, {"7", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(updateCheck::parseVersion(c.text), c.parsed) << c.text;
  // One bad part refuses the whole text: an empty one as in "1..5" or "1.", trailing letters as in
  // "5-beta", or a number too large for the integer type.
  for (const char* bad : {"", "   ", "1.5-beta", "v1.5", "1..5", "1.", "2.0-rc1", "99999999999999999999"}) {
    EXPECT_THROW(updateCheck::parseVersion(bad), std::exception) << bad;
  }
}

TEST(UpdateVersion, ComparesNumericallyWithZeroPadding) {
  struct Case {
    Version a, b;
    int result;
  };
  // As text "10" would sort before "9"; as numbers 1.4.9 is the older. Missing parts count as 0,
  // so {1, 4} equals {1, 4, 0} but is below {1, 4, 0, 1}.
  const Case cases[] = {
      {{1, 4, 9}, {1, 4, 10}, -1}, {{1, 4}, {1, 4, 0}, 0}, {{2, 0, 0}, {1, 9, 9}, 1}, {{1, 4, 0, 1}, {1, 4}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(updateCheck::compare_versions(c.a, c.b), c.result);
}

class UpdateCheckTest : public ::testing::Test, public test::LoopbackEndpoint {
 protected:
  UpdateCheckTest() {
    // The age of a cached manifest is measured on this clock, which moves only when a test moves
    // it.
    settings.now = [this] { return now_.load(); };
  }
  // Every call makes a new checker, so whatever one call passes to the next goes through the
  // cache. Putting a new cache in its place forces a fetch.
  updateCheck checker() { return updateCheck(settings, cache_); }
  void offer(const std::string& version, const std::string& critical = "") {
    server.set("/update.json", to_reply_text(Json{{"version", version}, {"notes", "fixes"}, {"date", "2026-12-01"}}));
    server.set("/criticalVersions.txt", critical);
  }

  std::atomic<double> now_{1000000};
  std::shared_ptr<ManifestCache> cache_ = std::make_shared<ManifestCache>();
};

TEST_F(UpdateCheckTest, StatusFollowsOfferedAndCriticalVersions) {
  struct Case {
    const char* running;
    const char* offered;
    const char* critical;
    const char* status;
  };
  // The critical list matters only when the offer is newer, so 9.0.0 does nothing for a running
  // 2.0.0. It is compared with the running version, not the offered one: with 1.4.0 running, 1.2.0
  // is passed over, while 1.5.0 or even 9.0.0 makes the update important.
  const Case cases[] = {
      {"1.4.9", "1.4.10", "", "Update available"},
      {"1.4", "1.4.0", "", "You have the latest app version"},
      {"2.0.0", "1.9.9", "9.0.0", "You have the latest app version"},
      {"1.4.0", "1.5.0", "1.2.0\n1.5.0\n", "Important update available"},
      {"1.4.0", "1.5.0", "1.2.0\r\n1.5.0", "Important update available"},
      {"1.4.0", "1.5.0", "\n1.5.0\n", "Update available"},  // an empty line ends the walk
      {"1.4.0", "1.5.0", "9.0.0", "Important update available"},
      {"1.4.2\n.abc", "1.4.3", "", "Update available"},
      {"1.4.0", "1.5.0-beta", "", "Unable to check for updates"},
  };
  for (const auto& c : cases) {
    // The clock stands still here, so with the old cache every case would be answered with the
    // first manifest.
    cache_ = std::make_shared<ManifestCache>();
    settings.running_version = c.running;
    offer(c.offered, c.critical);
    EXPECT_EQ(checker().getStatusMessage(), c.status) << c.running << " vs " << c.offered;
  }
}

TEST_F(UpdateCheckTest, SummaryOfAnOfferedVersion) {
  // The running version is 1.4.0, so the critical 1.4.5 applies to it, while the 1.0.0 used
  // further down does not.
  offer("1.5.0", "1.4.5");
  EXPECT_EQ(to_reply_text(checker().get()),
            R"({"available": true, "date": "2026-12-01", "changelog": "fixes", "version": "1.5.0", "critical": true})");
  server.set("/update.json", R"({"version": "1.6.0"})");
  server.set("/criticalVersions.txt", "1.0.0");
  cache_ = std::make_shared<ManifestCache>();
  Json bare = checker().get();
  EXPECT_EQ(bare["date"], "2000-01-01");
  EXPECT_EQ(bare["changelog"], "---");
  EXPECT_EQ(bare["critical"], false);
  server.set("/update.json", R"({"version": "2.0-rc1"})");
  cache_ = std::make_shared<ManifestCache>();
  // The summary throws on a version it cannot parse, whereas getStatusMessage turns the same
  // trouble into a text.
  EXPECT_THROW(checker().get(), std::runtime_error);
}

TEST_F(UpdateCheckTest, ManifestIsServedFromTheSharedCacheUntilItIsOld) {
  offer("1.5.0");
  EXPECT_TRUE(checker()());
  now_ = now_ + 10;
  EXPECT_TRUE(updateCheck(settings, cache_)());  // another checker, the same cache
  EXPECT_EQ(server.requests("/update.json"), 1);
  // The entry is now 10 + 1791 = 1801 old on the test clock, past its lifetime, so a second
  // request is due.
  now_ = now_ + 1791;
  EXPECT_TRUE(checker()());
  EXPECT_EQ(server.requests("/update.json"), 2);
}

TEST_F(UpdateCheckTest, FailedFetchesAreNotCachedAndOfferNothing) {
  struct Case {
    const char* what;
    Route route;
  };
  // The oversized manifest names 9.0.0 and is valid JSON, so it would be offered if the size cap
  // did not stop it. The redirect is refused for leaving HTTPS; one that stays within it is
  // followed in the next test.
  const Case cases[] = {
      {"not JSON", {200, "<html>oops</html>", {}}},
      {"a JSON list", {200, "[1, 2]", {}}},
      {"too deep", {200, std::string(200, '[') + std::string(200, ']'), {}}},
      {"larger than the cap", {200, R"({"version": "9.0.0", "pad": ")" + std::string(2 << 20, 'x') + "\"}", {}}},
      {"a redirect to plain HTTP", {302, "", "http://127.0.0.1:" + std::to_string(server.port()) + "/update.json"}},
  };
  for (const auto& c : cases) {
    server.set("/update.json", c.route);
    const int before = server.requests("/update.json");
    EXPECT_EQ(checker().getJson(), Json::object()) << c.what;
    EXPECT_EQ(checker().get(), (Json{{"available", false}})) << c.what;
    EXPECT_EQ(checker().getStatusMessage(), "You have the latest app version") << c.what;
    // Three calls make three requests, which shows that a failure leaves no entry in the cache.
    // One stored failure would hide a working server until the entry grew old.
    EXPECT_EQ(server.requests("/update.json"), before + 3) << c.what << ": every call fetches again";
  }
}

TEST_F(UpdateCheckTest, RedirectWithinHttpsIsFollowed) {
  server.set("/update.json", Route{302, "", server.url("/moved.json")});
  server.set("/moved.json", R"({"version": "1.5.0"})");
  EXPECT_EQ(checker().getVersion(), "1.5.0");
}

TEST_F(UpdateCheckTest, ServerSignedByAnotherAuthorityIsRefused) {
  offer("1.5.0");
  TempDir other_dir;
  test::TestCa other(other_dir.path());
  settings.ca_file = other.ca_file.string();
  EXPECT_EQ(checker().getJson(), Json::object());
  settings.ca_file.clear();  // the system's store knows no test CA either
  EXPECT_EQ(checker().getJson(), Json::object());
  // The certificate is rejected during the TLS handshake, so no request ever reaches the server.
  EXPECT_EQ(server.requests("/update.json"), 0);
}

TEST_F(UpdateCheckTest, ServerGoneOffersNothing) {
  offer("1.5.0");
  server.stop();
  // An unreachable server reads as "no update", unlike a missing host, which the status text
  // names.
  EXPECT_EQ(checker().getStatusMessage(), "You have the latest app version");
  EXPECT_EQ(checker().get(), (Json{{"available", false}}));
  EXPECT_FALSE(checker().isCritical());
}

TEST_F(UpdateCheckTest, MissingHostIsReportedAndNoCheckLogsAnError) {
  settings.server_url.reset();
  settings.missing_host_message = "the installation setting \"updateServerHost\" is not set in /x/installation.json";
  const auto error_log = constants().basePath / "logs" / "error.log";
  logger().flush();
  // The log may hold lines from earlier tests, so its size is noted and just the part added later
  // is searched. Flushing first puts pending lines on the near side of that mark.
  const std::size_t before = test::read_file(error_log).size();
  EXPECT_EQ(checker().getStatusMessage(),
            "Unable to check for updates: the installation setting \"updateServerHost\" is not set in "
            "/x/installation.json");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(checker().get(), (Json{{"available", false}}));
    EXPECT_EQ(checker().getJson(), Json::object());
    EXPECT_FALSE(checker().isCritical());
  }
  logger().flush();
  const std::string whole = test::read_file(error_log);
  // substr throws when the start lies past the end, which would happen if the log had become
  // shorter meanwhile; the smaller of the two sizes prevents that.
  const std::string errors = whole.substr(std::min(before, whole.size()));
  EXPECT_EQ(errors.find("/x/installation.json"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Unexpected error"), std::string::npos) << errors;
}

}  // namespace
}  // namespace quillon
