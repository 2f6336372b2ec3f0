// The built gateway's other outward links against real servers on
// addresses of their own, in network namespaces the test makes: the cloud
// relay (TLS with a test CA, switched on through "setConfig", answering the
// relay's challenge and identity requests, a drop without close-notify) and
// the HTTPS update check and download, trusted through the system's bundle
// alone (the test CA bind-mounted over it in the gateway's private mount
// namespace), of the project's own release among others.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "support/NetNamespace.h"
#include "support/PrivateMount.h"
#include "support/RelayTestServer.h"
#include "support/TestCertificates.h"
#include "update/ReleaseArchive.h"
#include "update/UpdateTestServer.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

TEST(RelayInNamespace, SwitchedOnThroughSetConfigTheInstrumentAnswersTheRelayOverTls) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::NetNamespace ns;
  test::TempDir folder;
  // The relay's certificate names only its namespace address.
  const test::TestCertificates certs =
      test::make_test_certificates(folder.path(), "relay.test", false, ns.inside_address());
  test::RelayTestServer relay(certs.server_cert, certs.server_key, &ns);
  World world(Json{{"nerida", false}});
  const fs::path assets = world.gw.folder() / "assets";
  fs::copy_file(certs.ca_cert, assets / "stationsCA.crt", fs::copy_options::overwrite_existing);
  test::write_file(assets / "installation.json",
                   to_file_text(Json{{"neridaHost", ns.inside_address()},
                                     {"neridaPort", relay.port()},
                                     {"neridaSharedText", "a-shared-text-of-25-chars"}}));
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("630", "630201");
  ASSERT_TRUE(world.wait_results({"630201"}));
  EXPECT_EQ(relay.accepted(), 0);  // off as saved

  Json reply = world.api("setConfig", Json{{"app", Json{{"nerida", true}}}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  auto session = relay.next_session(60s);
  ASSERT_TRUE(session) << world.gw.log("debug.log");
  session->send("xAB;#1,N?;");
  EXPECT_EQ(session->read_until(";"), ">AB#1,N630201;");
  session->send("xCD;#7,QD,0;");
  EXPECT_EQ(session->read_until(";").rfind(">CD#7,QD,quillon_linux,0,", 0), 0u);

  // A relay that drops the link without a close notification: the end of
  // the data, said at info level, and the gateway comes back.
  session->drop_without_notice();
  auto again = relay.next_session(60s);
  ASSERT_TRUE(again);
  again->send("#1,N?;");
  EXPECT_EQ(again->read_until(";"), "#1,N630201;");
  EXPECT_TRUE(world.gw.log_shows("debug.log", "No incoming data, connection may be broken"));
  EXPECT_EQ(world.gw.log("error.log").find("SSL Error"), std::string::npos) << world.gw.log("error.log");

  reply = world.api("setConfig", Json{{"app", Json{{"nerida", false}}}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  EXPECT_TRUE(again->peer_closed());
  EXPECT_EQ(world.gw.log("debug.log").find("a-shared-text-of-25-chars"), std::string::npos);
  EXPECT_EQ(world.gw.interrupt(), 1);
}

// An update server on port 443 of a namespace address, as the installation
// setting names it, trusted through the gateway's system bundle alone.
class UpdateServerInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<test::NetNamespace>();
    ca_ = std::make_unique<test::TestCa>(folder_.path(), ns_->inside_address());
    server_ = std::make_unique<test::HttpsTestServer>(*ca_, ns_->listen_tcp(443));
    const Json manifest = {
        {"version", "9.9.9"},
        {"notes", "namespace release"},
        {"date", "2026-12-01"},
        {"platforms", {{"linux", {{"x64", {{"url", server_->url("/downloads/quillon/quillon-x64.zip")}, {"updaterHash", "00"}}}}}}}};
    server_->set("/downloads/quillon/update.json", to_reply_text(manifest));
    server_->set("/downloads/quillon/criticalVersions.txt", "");
    const std::string host = ns_->inside_address();
    gw_ = std::make_unique<GatewayProcess>(Json::object(), [host](const fs::path& folder) {
      GatewayProcess::link_built_program(folder);
      test::write_file(folder / "assets/installation.json", to_file_text(Json{{"updateServerHost", host}}));
    });
    gw_->bind_mount(ca_->ca_file, test::system_ca_bundle());
  }
  void serve_archive(const std::string& bytes) { server_->set("/downloads/quillon/quillon-x64.zip", bytes); }
  Json check() { return api(gw_->ports().api, "checkUpdate")["Response"]; }

  test::TempDir folder_;
  std::unique_ptr<test::NetNamespace> ns_;
  std::unique_ptr<test::TestCa> ca_;
  std::unique_ptr<test::HttpsTestServer> server_;
  std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(UpdateServerInNamespace, TheNewVersionIsOfferedDownloadedAndUnpacked) {
  serve_archive(test::ZipBuilder().file("updater", "#!/bin/sh\nexit 0\n").file("quillon/notes.txt", "new").bytes());
  ASSERT_TRUE(gw_->start()) << gw_->output();
  const Json offered = check();
  EXPECT_EQ(offered.value("available", false), true) << offered << gw_->log("error.log");
  EXPECT_EQ(offered["version"], "9.9.9");
  EXPECT_EQ(offered["changelog"], "namespace release");
  EXPECT_EQ(api(gw_->ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(eventually([&] { return check().value("downloaded", false); }, 60s)) << gw_->log("error.log");
  const fs::path update = gw_->folder() / "Quillon" / "update";
  EXPECT_EQ(whole_file(update / "quillon" / "notes.txt"), "new");
  EXPECT_EQ(whole_file(update / "version"), "9.9.9");
  EXPECT_GE(server_->requests("/downloads/quillon/quillon-x64.zip"), 1);
  EXPECT_EQ(gw_->interrupt(), 1);
}

// Everything under `folder`, relative to it.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(fs::relative(e.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// An archive with a file "a" and then "a/b" is refused before anything is
// written: the earlier download stays as it was, still reported as
// downloaded, and nothing lies beside it.
TEST_F(UpdateServerInNamespace, ARefusedArchiveLeavesTheEarlierDownloadAndNothingElse) {
  serve_archive(test::ZipBuilder().file("updater", "#!/bin/sh\nexit 0\n").file("notes.txt", "earlier").bytes());
  ASSERT_TRUE(gw_->start()) << gw_->output();
  EXPECT_EQ(api(gw_->ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(eventually([&] { return check().value("downloaded", false); }, 60s)) << gw_->log("error.log");
  const fs::path data = gw_->folder() / "Quillon";
  const std::vector<std::string> before = listing(data);

  serve_archive(test::ZipBuilder().file("updater", "new").file("a", "file").file("a/b", "inside").bytes());
  EXPECT_EQ(api(gw_->ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(gw_->log_shows("error.log", "\"a\" is also a file in the archive", 60s)) << gw_->log("error.log");
  EXPECT_EQ(listing(data), before);
  EXPECT_EQ(whole_file(data / "update" / "notes.txt"), "earlier");
  EXPECT_EQ(check().value("downloaded", false), true);
  EXPECT_EQ(gw_->interrupt(), 1);
}

// The project's own release, made from the files of the build under test
// (its program unstripped) and zipped at zip's default and highest levels,
// goes through the whole update path and keeps its modes.
TEST_F(UpdateServerInNamespace, TheProjectsOwnReleaseIsAcceptedWithItsProgramExecutable) {
  ASSERT_TRUE(gw_->start()) << gw_->output();
  const fs::path update = gw_->folder() / "Quillon" / "update";
  for (const int level : {6, 9}) {
    const test::ReleaseArchive release = test::make_release_archive(folder_.path(), level);
    const std::string archive = whole_file(release.archive);
    serve_archive(archive);
    EXPECT_EQ(api(gw_->ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}})) << level;
    // The archive lands in the folder with the folder, whole.
    ASSERT_TRUE(eventually([&] { return whole_file(update / "update.zip") == archive; }, 120s))
        << "zip -" << level << ":\n" << gw_->log("error.log");
    EXPECT_EQ(check().value("downloaded", false), true) << level;
    EXPECT_TRUE(whole_file(update / "quillon") == whole_file(release.tree / "quillon")) << level;
    EXPECT_EQ(fs::status(update / "quillon").permissions(), fs::perms(0755)) << level;
    EXPECT_EQ(fs::status(update / "updater").permissions(), fs::perms(0755)) << level;
    EXPECT_EQ(fs::status(update / "quillon.service").permissions(), fs::perms(0644)) << level;
    EXPECT_EQ(whole_file(update / "assets" / "version"), whole_file(release.tree / "assets" / "version")) << level;
    EXPECT_EQ(whole_file(update / "version"), "9.9.9") << level;
  }
  EXPECT_EQ(gw_->log("error.log").find("refused"), std::string::npos) << gw_->log("error.log");
  EXPECT_EQ(gw_->interrupt(), 1);
}

TEST_F(UpdateServerInNamespace, AnArchiveThatClaimsMoreThanItCanHoldFailsAtOnceAndTheGatewayStays) {
  // 112 bytes whose one member claims 1 GiB.
  const std::string claim = test::ZipBuilder().file("update", "").claim_size(std::uint32_t{1} << 30).bytes();
  ASSERT_EQ(claim.size(), 112u);
  serve_archive(claim);
  ASSERT_TRUE(gw_->start()) << gw_->output();
  EXPECT_EQ(api(gw_->ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(gw_->log_shows("error.log", "declared size cannot come from its packed size", 60s))
      << gw_->log("error.log");
  EXPECT_EQ(check().value("downloaded", true), false);
  EXPECT_TRUE(gw_->running());
  EXPECT_EQ(gw_->interrupt(), 1);
}

}  // namespace
}  // namespace quillon::e2e
