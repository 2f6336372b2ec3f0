// The file actions on the built gateway with simulated instruments: file
// lists, downloads byte for byte, ZIP archives read by standard tools, the
// local store, deletions, access verdicts and hostile names.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/Subprocess.h"
#include "e2e/E2eWorld.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

using sim::Instrument;

::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  // Returns a gtest result instead of comparing with EXPECT_EQ, so a mismatch in a 70,000 byte
  // file prints two sizes and an offset rather than both contents.
  if (got == expected) return ::testing::AssertionSuccess();
  // Both bounds are needed because the shorter text may be a prefix of the longer one. With 1,000
  // of 70,000 bytes received and all of them right, i stops at 1000, which then reads as the place
  // of the cut.
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << ", first difference at " << i;
}

// The same text serves as HTTP body, WebSocket message and curl argument, so one request can be
// repeated unchanged on each transport.
std::string envelope(const std::string& command, const Json& params) {
  return to_reply_text(Json{{"Request", command}, {"Params", params}});
}

// Gives the raw reply with status, headers and body, which downloads need because their body is
// file data and not JSON. Calls that expect a JSON answer go through world.api instead. The extra
// headers let a test pose as a forwarded caller.
HttpReply post(World& world, const std::string& command, const Json& params,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_post(world.gw.ports().api, envelope(command, params), std::chrono::seconds(60), "application/json",
                   headers);
}

// Reads the simulator's own copy, the reference that downloads are compared with. A file that is
// not there yields the marker text, so a comparison fails with a size difference instead of
// throwing on an empty optional.
std::string content(const std::shared_ptr<Instrument>& sim, int folder, const std::string& name) {
  return sim->file_content(folder, name).value_or("<missing>");
}

// A serial without an entry and an instrument without files both give an empty set. Names come
// back as full paths because the default list mode is flat, so files of subfolders are compared
// too.
std::set<std::string> listed_names(World& world, const std::string& serial) {
  std::set<std::string> out;
  Json entry = entry_of(world.api("getFileList", {{"devices", Json::array({serial})}}), serial);
  if (!entry.is_object()) return out;
  for (const auto& f : entry["files"]) out.insert(f.value("name", ""));
  return out;
}

std::pair<int, std::string> tool(const std::vector<std::string>& argv) {
  auto r = run_command(argv, std::chrono::seconds(60));
  // A program that did not start or ran past 60 seconds counts as -1, which differs from every
  // exit status the tests expect. Error text is appended to the output, so an exact comparison of
  // the second value also demands that the program reported nothing there.
  return {r.started && !r.timed_out ? r.exit_status : -1, r.output + r.error};
}

// The store's rows of `serial` from the store's file list.
Json store_files(World& world, const std::string& serial) {
  Json entry = entry_of(world.api("getFileListFromQuillon"), serial);
  // The empty array lets polling callers loop over the rows or take their size before the store
  // has any entry for the serial.
  return entry.is_object() ? entry["files"] : Json::array();
}

// gtest builds a new fixture for each test, so every test has its own gateway and its own
// simulated disk. Tests may therefore delete files, cut stored copies or hang up without affecting
// one another.
class FileActions : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may use sim_ and the ports
  // without checking them again.
  void SetUp() override {
    ASSERT_TRUE(world_.start()) << world_.gw.output();
    sim_ = world_.dial("870", serial_);
    // Dialling in alone is not enough: the file commands look the instrument up by serial, so the
    // tests begin once its results have arrived.
    ASSERT_TRUE(world_.wait_results({serial_}));
  }
  World world_;
  const std::string serial_ = "870021";
  // Shared ownership keeps the simulated disk readable after hang_up, which the tests of stored
  // copies and dropped links use for their expected bytes.
  std::shared_ptr<Instrument> sim_;
};

TEST_F(FileActions, ListsTheDiskFlatAndAsATreeFilteredByType) {
  EXPECT_EQ(listed_names(world_, serial_), (std::set<std::string>{"/A1.RZL", "/B2.WAV", "/REC.RZL", "/DIR1/C3.RZL"}));

  // The filter is given in lower case and as a plain text here, and in upper case inside an array
  // further down. Both forms must work, and case must not matter for types.
  Json flat = entry_of(world_.api("getFileList", {{"types", "wav"}}), serial_);
  ASSERT_TRUE(flat.is_object());
  EXPECT_EQ(flat["type"], "RZ 870");
  ASSERT_EQ(flat["files"].size(), 1u) << flat.dump();
  EXPECT_EQ(flat["files"][0]["name"], "/B2.WAV");
  EXPECT_EQ(flat["files"][0]["size"], 70000);
  EXPECT_EQ(flat["files"][0]["dateCreated"], "2023-12-24 13:05:08");

  Json tree = entry_of(world_.api("getFileList", {{"mode", "tree"}, {"types", Json::array({"RZL"})}}), serial_);
  ASSERT_TRUE(tree.is_object());
  // In tree mode a folder is a key and its files sit under the key ".", with bare names:
  // /DIR1/C3.RZL becomes C3.RZL under DIR1. Of the four files on the disk, A1.RZL and REC.RZL are
  // the two left at the top level.
  EXPECT_EQ(tree["files"]["DIR1"]["."][0]["name"], "C3.RZL") << tree.dump();
  EXPECT_EQ(tree["files"]["."].size(), 2u) << tree.dump();

  // Unlike types, the mode is case sensitive, and a wrong one is an error with an empty Response
  // rather than a fall back to the flat list.
  Json invalid = world_.api("getFileList", {{"mode", "TREE"}});
  EXPECT_EQ(invalid["Status"], "error");
  EXPECT_EQ(invalid["StatusMessage"], "mode invalid");
  EXPECT_EQ(invalid["Response"], Json::array());
  // A date filter that removes every file, such as B2.WAV of December 2023, still leaves the
  // instrument's entry in the reply, with an empty list.
  EXPECT_EQ(world_.api("getFileList", {{"startDate", "2024-01-01"}})["Response"][0]["files"], Json::array());
}

TEST_F(FileActions, DownloadsOneFileByteForByteOverHttpAndWebSocket) {
  struct Case {
    std::string path;
    int folder;
    std::string name;
    std::string dispositionName;
  };
  // The three cases cover a file in the working folder, one in a subfolder and one of 70,000
  // bytes. The offered file name is the bare name, so DIR1 must not appear in the header.
  for (const Case& c : {Case{"/A1.RZL", Instrument::kWorkingFolder, "A1.RZL", "A1.RZL"},
                        Case{"/DIR1/C3.RZL", Instrument::kSubFolder, "C3.RZL", "C3.RZL"},
                        Case{"/B2.WAV", Instrument::kWorkingFolder, "B2.WAV", "B2.WAV"}}) {
    SCOPED_TRACE(c.path);
    HttpReply reply = post(world_, "downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", c.path}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"" + c.dispositionName + "\"");
    EXPECT_TRUE(same_bytes(reply.body, content(sim_, c.folder, c.name)));
  }
  // The old name, a numeric serial and an offset.
  HttpReply tail =
      post(world_, "downloadFile", {{"device", 870021}, {"mode", "byPath"}, {"value", "/A1.RZL"}, {"offset", 1000}});
  // The offset counts from the start of the file: of A1.RZL's 3,000 bytes the last 2,000 must
  // arrive.
  EXPECT_EQ(tail.body, content(sim_, Instrument::kWorkingFolder, "A1.RZL").substr(1000));

  test::WsTestClient ws(world_.gw.ports().ws);
  ws.send(envelope("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/DIR1/C3.RZL"}}));
  std::string got;
  const std::string expected = content(sim_, Instrument::kSubFolder, "C3.RZL");
  // File data comes in an unknown number of messages, with JSON messages possibly in between.
  // Anything that starts with a brace is taken as JSON and left out, so the sample's data chunks
  // must not begin with one. Polling stops once enough bytes are in, and the comparison below
  // catches surplus or wrong ones.
  ASSERT_TRUE(eventually([&] {
    auto message = ws.next(std::chrono::milliseconds(200));
    if (message && message->rfind("{", 0) != 0) got += *message;
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);
}

TEST_F(FileActions, ErrorRepliesOfTheDirectDownload) {
  struct Case {
    const char* name;
    Json params;
    std::string message;
    bool warned;
  };
  // Each row pairs a request with the exact message it must give. In this table the warnings key
  // is expected in the byPath rows and in no other. Device 0 counts as a missing device, and an
  // unknown mode on a connected instrument answers "Device not found".
  const std::vector<Case> cases = {
      {"no device", {{"mode", "byPath"}, {"value", "/A1.RZL"}}, "The \"device\" parameter is missing", true},
      {"device 0",
       {{"device", 0}, {"mode", "current"}, {"value", "RZL"}},
       "The \"device\" parameter is missing",
       false},
      {"not connected",
       {{"device", "999"}, {"mode", "byPath"}, {"value", "/A1.RZL"}, {"force", true}},
       "Device not found",
       true},
      {"unknown mode", {{"device", serial_}, {"mode", "other"}}, "Device not found", false},
      {"bad current value",
       {{"device", serial_}, {"mode", "current"}, {"value", "rzl"}},
       "in mode current value must be \"RZL\" or \"WAV\"",
       false},
      {"file not on disk",
       {{"device", serial_}, {"mode", "byPath"}, {"value", "/NOPE.RZL"}},
       "File /NOPE.RZL not found on device 870021",
       true},
      {"path out of the disk",
       {{"device", serial_}, {"mode", "byPath"}, {"value", "/../A1.RZL"}, {"force", true}},
       "The \"value\" parameter must be a file path on the device such as \"/FOLDER/FILE.RZL\"",
       true},
      {"path not a text",
       {{"device", serial_}, {"mode", "byPath"}, {"value", Json::array({"/A1.RZL"})}},
       "The \"value\" parameter must be a file path on the device such as \"/FOLDER/FILE.RZL\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = world_.api("downloadCurrentFile", c.params);
    EXPECT_EQ(reply["Status"], "error") << reply.dump();
    EXPECT_EQ(reply["StatusMessage"], c.message) << reply.dump();
    // Only the presence of the key is compared; the wording of the warning is left open.
    EXPECT_EQ(reply.contains("warnings"), c.warned) << reply.dump();
  }
}

// Three independent readers have to accept the same archive, since each one relies on different
// parts of the format and tolerates different slips.
TEST_F(FileActions, ZipOfSeveralFilesIsReadByUnzipBsdtarAndPython) {
  test::TempDir dir;
  HttpReply reply = post(world_, "downloadFiles",
                         {{"device", serial_}, {"files", Json::array({"/A1.RZL", "/DIR1/C3.RZL", "/B2.WAV"})}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"870021.zip\"");
  const auto zip = (dir / "files.zip").string();
  test::write_file(zip, reply.body);

  auto [unzipStatus, unzipOut] = tool({"/usr/bin/unzip", "-t", zip});
  EXPECT_EQ(unzipStatus, 0) << unzipOut;
  auto [tarStatus, tarOut] = tool({"/usr/bin/bsdtar", "-tvf", zip});
  EXPECT_EQ(tarStatus, 0) << tarOut;
  EXPECT_NE(tarOut.find("DIR1/C3.RZL"), std::string::npos) << tarOut;
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.file_size, i.compress_type)\n";
  // testzip reads every entry and compares its CRC, returning None when all match, so a wrong
  // checksum ends the script with a nonzero status.
  auto [pyStatus, pyOut] = tool({"/usr/bin/python3", "-c", script, zip});
  EXPECT_EQ(pyStatus, 0) << pyOut;
  // Entries keep the order of the request and lose the leading slash. The final 0 on each line is
  // the compression type for stored data, which is what makes the archive's length computable in
  // advance.
  EXPECT_EQ(pyOut, "A1.RZL 3000 0\nDIR1/C3.RZL 500 0\nB2.WAV 70000 0\n");
  auto [pStatus, bytes] = tool({"/usr/bin/unzip", "-p", zip, "B2.WAV"});
  EXPECT_EQ(pStatus, 0);
  EXPECT_TRUE(same_bytes(bytes, content(sim_, Instrument::kWorkingFolder, "B2.WAV")));

  // One text is one path; missing files refuse the request unless "omit".
  HttpReply one = post(world_, "downloadFiles", {{"device", serial_}, {"files", "/A1.RZL"}});
  test::write_file(dir / "one.zip", one.body);
  EXPECT_EQ(tool({"/usr/bin/unzip", "-t", (dir / "one.zip").string()}).first, 0);
  const std::string refused =
      "Error preparing download, some files are not available set omit to download available files";
  EXPECT_EQ(world_.api("downloadFiles", {{"device", serial_}, {"files", Json::array({"/A1.RZL", "/NO.RZL"})}})
                .value("StatusMessage", ""),
            refused);
  EXPECT_EQ(world_.api("downloadFiles", {{"device", serial_}, {"files", Json::array()}}).value("StatusMessage", ""),
            "Missing files to download param");
  // Omitting needs at least one file left: with the only name missing, the request is refused with
  // the same message as without omit.
  EXPECT_EQ(world_.api("downloadFiles", {{"device", serial_}, {"files", Json::array({"/NO.RZL"})}, {"omit", true}})
                .value("StatusMessage", ""),
            refused);
  // The number 1 must work like true. The missing name stands first, so skipping it must not end
  // the work on the names that follow.
  HttpReply omitted =
      post(world_, "downloadFiles", {{"device", serial_}, {"files", Json::array({"/NO.RZL", "/A1.RZL"})}, {"omit", 1}});
  test::write_file(dir / "omit.zip", omitted.body);
  auto [omitStatus, omitOut] = tool({"/usr/bin/python3", "-c", script, (dir / "omit.zip").string()});
  EXPECT_EQ(omitStatus, 0) << omitOut;
  EXPECT_EQ(omitOut, "A1.RZL 3000 0\n");
}

TEST_F(FileActions, StoreQueuesServesListsAndRemovesCopies) {
  Json queued = world_.api("syncToQuillon", {{"device", serial_}, {"value", Json::array({"/A1.RZL", "/DIR1/C3.RZL"})}});
  EXPECT_EQ(queued["Status"], "ok") << queued.dump();
  Json files;
  // Sync answers once the copies are queued, before they are stored, hence the polling. The
  // listing is written to the outer variable, so the loop after it and the failure message both
  // see the last state read.
  auto both_stored = [&] {
    files = store_files(world_, serial_);
    int done = 0;
    for (const auto& f : files) done += f.value("status", "") == "downloaded";
    return done == 2;
  };
  ASSERT_TRUE(eventually(both_stored)) << files.dump() << world_.gw.log("error.log");
  std::string davPath;
  for (const auto& f : files) {
    EXPECT_TRUE(f.contains("dateDownloaded")) << f.dump();
    if (f["path"] == "/A1.RZL") davPath = f["davPath"];
  }
  ASSERT_FALSE(davPath.empty());
  EXPECT_EQ(store_files(world_, serial_).size(), 2u);
  // The types filter also takes a whole file name here and must leave one of the two stored rows.
  Json filtered = entry_of(world_.api("getFileListFromServer", {{"types", "C3.RZL"}}), serial_);
  ASSERT_TRUE(filtered.is_object());
  EXPECT_EQ(filtered["files"].size(), 1u) << filtered.dump();


  // With the instrument gone the copy still downloads, from the store.
  world_.hang_up(serial_);
  // The wait matters: while the gateway still knows the instrument, the download below could be
  // answered from its disk and would prove nothing about the store.
  ASSERT_TRUE(eventually([&] { return entry_of(world_.api("getResults"), serial_).is_null(); }));
  HttpReply stored =
      post(world_, "downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/A1.RZL"}});
  EXPECT_TRUE(same_bytes(stored.body, content(sim_, Instrument::kWorkingFolder, "A1.RZL")))
      << world_.gw.log("error.log");
  test::TempDir dir;
  HttpReply zip = post(world_, "downloadFiles", {{"device", serial_}, {"files", Json::array({"/A1.RZL"})}});
  test::write_file(dir / "s.zip", zip.body);
  EXPECT_EQ(tool({"/usr/bin/unzip", "-t", (dir / "s.zip").string()}).first, 0) << zip.body.substr(0, 300);

  // A long list is asked in chunks: 50,000 names, one of them stored.
  Json many = Json::array();
  // The 49,999 unknown names come first and the stored path last, making 50,000, so the copy is
  // removed only if the end of the list is reached.
  for (int i = 0; i < 49999; ++i) many.push_back("/nowhere/" + std::to_string(i));
  many.push_back(davPath);
  Json removed = world_.api("deleteFilesFromQuillon", {{"device", serial_}, {"value", many}});
  EXPECT_EQ(removed["Status"], "ok") << removed.dump().substr(0, 300);
  // One removed file is enough for status ok; the names not found move into the warnings in
  // request order. When nothing at all matches, as in the repeated deletion below, "File not
  // found" becomes the status message.
  EXPECT_EQ(removed.value("warnings", "").rfind("Files not found: /nowhere/0, /nowhere/1", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(davPath));
  EXPECT_EQ(world_.api("deleteFromServer", {{"device", serial_}, {"value", davPath}}).value("StatusMessage", ""),
            "File not found");
  EXPECT_EQ(world_.api("deleteFilesFromQuillon", {{"value", davPath}}).value("StatusMessage", ""),
            "The \"device\" parameter is missing");
  // The copy of C3.RZL was not deleted, so it is reported as already stored. The instrument has
  // hung up by now, which gives the second message in the same reply.
  Json again = world_.api("syncToQuillon", {{"device", serial_}, {"value", "/DIR1/C3.RZL"}});
  EXPECT_EQ(again.value("warnings", ""), "file already downloaded: /DIR1/C3.RZL") << again.dump();
  EXPECT_EQ(again.value("StatusMessage", ""), "Device not found");
}

TEST_F(FileActions, DeletesOnTheInstrumentAndErasesTheWorkingFolder) {
  Json deleted = world_.api("deleteFiles", {{"device", serial_}, {"path", "/B2.WAV"}});
  EXPECT_EQ(deleted["Status"], "ok") << deleted.dump();
  EXPECT_EQ(deleted["Response"]["message"], "Files deleted successfully");
  // Looking at the simulator's disk shows that the file is really gone there; the listing on the
  // next line shows that the gateway does not keep offering it.
  EXPECT_FALSE(sim_->file_content(Instrument::kWorkingFolder, "B2.WAV"));
  EXPECT_EQ(listed_names(world_, serial_).count("/B2.WAV"), 0u);

  Json old = world_.api("deleteFile", {{"device", 870021}, {"paths", Json::array({"/DIR1/C3.RZL"})}});
  EXPECT_EQ(old["Status"], "ok") << old.dump();
  EXPECT_FALSE(sim_->file_content(Instrument::kSubFolder, "C3.RZL"));

  EXPECT_EQ(world_.api("deleteFiles", {{"path", "/A1.RZL"}}).value("StatusMessage", ""),
            "The \"device\" parameter is missing");
  // An empty path is refused even though paths names a valid file. The second parameter must not
  // silently take over in a request that deletes.
  EXPECT_EQ(
      world_.api("deleteFiles", {{"device", serial_}, {"path", ""}, {"paths", "/A1.RZL"}}).value("StatusMessage", ""),
      "The \"path\" parameter is missing");
  EXPECT_EQ(world_.api("deleteFiles", {{"device", "999"}, {"path", "/A1.RZL"}}).value("StatusMessage", ""),
            "Device not found");

  EXPECT_EQ(world_.api("eraseDisk").value("StatusMessage", ""), "The \"device\" parameter is missing");
  EXPECT_EQ(world_.api("eraseDisk", {{"device", "999"}}).value("StatusMessage", ""), "Device not found");
  Json erased = world_.api("eraseDisk", {{"device", serial_}});
  EXPECT_EQ(erased["Response"]["message"], "Working directory erased") << erased.dump();
  EXPECT_FALSE(sim_->file_content(Instrument::kWorkingFolder, "A1.RZL"));
}

TEST_F(FileActions, HostileNamesAreRefusedAndChangeNothing) {
  // The names cover climbing out of a folder, an embedded instrument command, a NUL byte, a
  // missing file, a missing leading slash and a backslash. The explicit length of 9 keeps the NUL
  // and the x after it; without it the text would end at the NUL and become the valid /A1.RZL.
  const std::vector<std::string> hostile = {"../x", "/../A1.RZL", "/A1.RZL;#D,e;", std::string("/A1.RZL\0x", 9),
                                            "/NOPE.RZL", "/DIR1/../A1.RZL", "A1.RZL", "/DIR1\\C3.RZL"};
  const auto before = listed_names(world_, serial_);
  for (const auto& name : hostile) {
    SCOPED_TRACE(Json(name).dump());
    // A valid name goes first on purpose: one bad name must refuse the whole request before
    // anything is deleted. The check that A1.RZL still exists after the loop depends on this.
    EXPECT_EQ(world_.api("deleteFiles", {{"device", serial_}, {"path", Json::array({"/A1.RZL", name})}})["Status"],
              "error");
    EXPECT_EQ(world_.api("syncToQuillon", {{"device", serial_}, {"value", Json::array({name})}})["Status"], "error");
    EXPECT_EQ(world_.api("deleteFilesFromQuillon", {{"device", serial_}, {"value", name}}).value("StatusMessage", ""),
              "File not found");
    EXPECT_EQ(
        world_.api("downloadFiles", {{"device", serial_}, {"files", Json::array({name})}, {"omit", true}})["Status"],
        "error");
    EXPECT_EQ(world_.api("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", name}})["Status"],
              "error");
  }
  EXPECT_EQ(listed_names(world_, serial_), before);
  EXPECT_TRUE(sim_->file_content(Instrument::kWorkingFolder, "A1.RZL"));
  EXPECT_EQ(world_.api("getFileListFromQuillon")["Response"], Json::array());
  // The replies alone cannot show what was sent on, so the simulator's log of received commands is
  // searched for the embedded one, anywhere in a command.
  for (const auto& command : sim_->commands()) EXPECT_EQ(command.find("#D,e"), std::string::npos) << command;
}

TEST_F(FileActions, RemoteCallersWithoutATokenAreRefusedOnBothTransports) {
  struct Case {
    std::string command;
    Json params;
  };
  const std::vector<Case> cases = {
      {"getFileList", Json::object()},
      {"downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/A1.RZL"}}},
      {"downloadFiles", {{"device", serial_}, {"files", "/A1.RZL"}}},
      {"deleteFiles", {{"device", serial_}, {"path", "/A1.RZL"}}},
      {"eraseDisk", {{"device", serial_}}},
      {"deleteFilesFromQuillon", {{"device", serial_}, {"value", "x"}}},
      {"syncToQuillon", {{"device", serial_}, {"value", "/A1.RZL"}}},
      {"getFileListFromQuillon", Json::object()},
  };
  // The test connects from the same machine, so it is this header that makes the gateway treat the
  // caller as remote. The same commands without it are accepted in the other tests.
  const std::vector<std::pair<std::string, std::string>> remote = {{"X-Forwarded-For", "203.0.113.7"}};
  test::WsTestClient local(world_.gw.ports().ws);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Json refused = post(world_, c.command, c.params, remote).json();
    EXPECT_EQ(refused.value("StatusMessage", ""), "Invalid or missing token");
    // A local WebSocket client runs it (a read-only request here).
    if (c.command.rfind("get", 0) == 0) {
      local.send(envelope(c.command, c.params));
      bool answered = false;
      // Other messages may arrive before the answer, so up to five are read and those for another
      // request are skipped. Every message on this connection has to be JSON, since parse throws
      // otherwise.
      for (int i = 0; i < 5 && !answered; ++i) {
        auto message = local.next(std::chrono::seconds(20));
        ASSERT_TRUE(message);
        Json m = Json::parse(*message);
        if (m.value("Request", "") != c.command) continue;
        answered = true;
        EXPECT_EQ(m["Status"], "ok") << *message;
      }
      EXPECT_TRUE(answered);
    }
  }
  EXPECT_TRUE(sim_->file_content(Instrument::kWorkingFolder, "A1.RZL"));
  // A WebSocket caller from elsewhere gets nothing before it signs in.
  test::WsClientOptions elsewhere;
  // Binding to a second loopback address gives the connection a source other than the usual local
  // one, without needing another machine.
  elsewhere.bindAddress = "127.0.0.2";
  test::WsTestClient stranger(world_.gw.ports().ws, elsewhere);
  stranger.send(envelope("deleteFiles", {{"device", serial_}, {"path", "/A1.RZL"}}));
  EXPECT_NE(stranger.wait_closed(std::chrono::seconds(30)), -1);
  // The connection is closed by now, so nothing more can arrive and a zero wait is enough to take
  // what was received.
  for (const auto& message : stranger.collect(std::chrono::milliseconds(0)))
    EXPECT_EQ(message.find("deleteFiles"), std::string::npos) << message;
  EXPECT_TRUE(sim_->file_content(Instrument::kWorkingFolder, "A1.RZL"));
}

// Counts commands the simulator received that begin with `prefix`.
std::size_t received(const std::shared_ptr<Instrument>& sim, const std::string& prefix) {
  // Counts from the start of the instrument's life, so a test that waits for new commands takes
  // the count first and compares against it.
  std::size_t n = 0;
  for (const auto& c : sim->commands()) n += c.rfind(prefix, 0) == 0;
  return n;
}

TEST_F(FileActions, RecordedFileDownloadsWholeWhileItGrowsAndEndsWhenRecordingStops) {
  sim_->handle("#1,S1;");
  // The download has to run beside the test, which plays the instrument meanwhile. If an ASSERT
  // fails, the future's destructor still waits for the request to finish, so the thread never
  // outlives the fixture it uses.
  auto download = std::async(std::launch::async, [&] {
    return post(world_, "downloadCurrentFile", {{"device", serial_}, {"mode", "current"}, {"value", "RZL"}});
  });
  // Each growth waits for one more #D,L; command, which spreads the three additions over the
  // running download. Adding all 12,000 bytes at once could let the gateway see a single finished
  // size.
  for (int step = 0; step < 3; ++step) {
    const std::size_t asked = received(sim_, "#D,L;");
    ASSERT_TRUE(eventually([&] { return received(sim_, "#D,L;") >= asked + 1; }));
    sim_->grow_recording(4000);
  }
  // Two further commands pass without any growth. A pause in the growth must not be taken for the
  // end of the file; only the stop command below may finish the reply.
  const std::size_t asked = received(sim_, "#D,L;");
  ASSERT_TRUE(eventually([&] { return received(sim_, "#D,L;") >= asked + 2; }));
  EXPECT_NE(download.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "ended while recording";
  sim_->handle("#1,S0;");
  ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  HttpReply reply = download.get();
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"REC\"");
  EXPECT_TRUE(same_bytes(reply.body, content(sim_, Instrument::kWorkingFolder, "REC.RZL")));
  // The recording starts with 1,024 bytes and grows by three times 4,000, so 13,024 bytes must
  // arrive. This also guards against both sides of the comparison above being too short.
  EXPECT_EQ(reply.body.size(), 1024u + 12000u);
}

// One POST through curl: its exit status, the head and the body it wrote.
struct CurlRun {
  int status = -1;
  std::string head;
  std::string body;
  std::string output;
};

// Head and body go to separate files so that curl's own messages do not mix with the data. An HTTP
// error status does not change curl's exit status here, so callers see transfer failures such as
// 18 or 28. The files are read while building the result, before the temporary folder is
// destroyed.
CurlRun curl_post(World& world, const std::string& body, int maxSeconds) {
  test::TempDir dir;
  const auto out = (dir / "body").string();
  const auto head = (dir / "head").string();
  auto [status, output] =
      tool({"/usr/bin/curl", "-sS", "-o", out, "-D", head, "--max-time", std::to_string(maxSeconds), "-H",
            "Content-Type: application/json", "--data-binary", body,
            "http://127.0.0.1:" + std::to_string(world.gw.ports().api) + "/"});
  return {status, test::read_file(head), test::read_file(out), output};
}

// Python's own HTTP client reading the whole reply: "complete <n>" or the
// error it raises.
std::string python_read(World& world, const std::string& body) {
  const std::string script =
      "import sys, http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
      "c.request('POST', '/', body=sys.argv[2], headers={'Content-Type': 'application/json'})\n"
      "r = c.getresponse()\n"
      "try:\n"
      "    print('complete', len(r.read()))\n"
      "except http.client.IncompleteRead as e:\n"
      "    print('IncompleteRead', len(e.partial), e.expected)\n";
  // The exit status is dropped because the script prints its verdict. Any other Python error
  // appears as a traceback in the same text and fails the callers' comparison.
  return tool({"/usr/bin/python3", "-c", script, std::to_string(world.gw.ports().api), body}).second;
}

TEST_F(FileActions, AStreamWhoseLinkDropsMidFileEndsShortOfItsLength) {
  sim::Misbehaviour slow;
  slow.kind = sim::Misbehaviour::Kind::Slow;
  // The trailing comma closes the number, so a longer number beginning with the same digits does
  // not match.
  slow.prefix = "#D,r,0," + std::to_string(Instrument::kB2) + ",";
  // At 20,000 bytes a second the 70,000 bytes take about 3.5 seconds, which leaves time to hang up
  // in the middle.
  slow.bytesPerSecond = 20000;
  sim_->misbehave(slow);
  const std::string body = envelope("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/B2.WAV"}});
  auto download = std::async(std::launch::async, [&] { return curl_post(world_, body, 60); });
  // Hanging up before the first read of the file would test a refused request instead of a stream
  // that breaks off.
  ASSERT_TRUE(eventually([&] { return received(sim_, slow.prefix) >= 1; }));
  world_.hang_up(serial_);
  ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stream never ended";
  CurlRun run = download.get();
  // The length came first, so the cut shows: curl's "partial file".
  EXPECT_EQ(run.status, 18) << run.output;
  EXPECT_NE(run.head.find("Content-Length: 70000\r\n"), std::string::npos) << run.head;
  EXPECT_LT(run.body.size(), 70000u);
  const std::string whole = content(sim_, Instrument::kWorkingFolder, "B2.WAV");
  // What did arrive must be an exact prefix of the file, so neither padding nor an error text may
  // be added to reach the announced length.
  EXPECT_EQ(run.body, whole.substr(0, run.body.size()));
}

TEST_F(FileActions, AnEntryLongerThanItsDataEndsAsATruncatedReplyOnEveryClient) {
  // The entry claims 50,000 bytes; the cluster holds A1.RZL's 3,000.
  sim_->add_raw_entry(Instrument::kWorkingFolder, Instrument::fat_entry("SHORT.RZL", false, Instrument::kA1, 50000));
  const Json params = {{"device", serial_}, {"mode", "byPath"}, {"value", "/SHORT.RZL"}};
  const std::string body = envelope("downloadCurrentFile", params);
  CurlRun run = curl_post(world_, body, 60);
  EXPECT_EQ(run.status, 18) << run.output;
  EXPECT_NE(run.head.find("Content-Length: 50000\r\n"), std::string::npos) << run.head;
  EXPECT_LE(run.body.size(), 3000u);
  // http.client raises IncompleteRead when the connection ends before Content-Length is reached. A
  // chunked or wrongly closed reply that looked complete would print "complete" instead.
  EXPECT_EQ(python_read(world_, body).rfind("IncompleteRead ", 0), 0u);

  // Over WebSocket the bytes are followed by one text message naming the failure.
  test::WsTestClient ws(world_.gw.ports().ws);
  ws.send(body);
  std::optional<Json> failure;
  std::size_t bytes = 0;
  ASSERT_TRUE(eventually([&] {
    auto message = ws.next(std::chrono::milliseconds(200));
    if (!message) return false;
    if (message->rfind("{", 0) != 0) {
      bytes += message->size();
      return false;
    }
    Json m = Json::parse(*message);
    // Other JSON messages on the connection are passed over; only one that answers this request
    // ends the wait. The optional is set just before returning true, so it can be dereferenced
    // after the ASSERT.
    if (m.value("Request", "") != "downloadCurrentFile") return false;
    failure = m;
    return true;
  }, std::chrono::seconds(60)));
  EXPECT_EQ((*failure)["Status"], "error") << failure->dump();
  EXPECT_EQ((*failure)["StatusMessage"].get<std::string>().rfind("File transfer failed: ", 0), 0u) << failure->dump();
  EXPECT_LE(bytes, 3000u);
}

TEST_F(FileActions, AZipOfStoredCopiesCarriesItsLengthAndACutCopyEndsItShort) {
  Json queued = world_.api("syncToQuillon", {{"device", serial_}, {"value", Json::array({"/A1.RZL", "/B2.WAV"})}});
  ASSERT_EQ(queued["Status"], "ok") << queued.dump();
  std::map<std::string, std::string> copies;
  ASSERT_TRUE(eventually([&] {
    // Cleared on every poll, so the size counts only rows that the latest listing shows as
    // downloaded.
    copies.clear();
    for (const auto& f : store_files(world_, serial_))
      if (f.value("status", "") == "downloaded") copies[f["path"]] = f["davPath"];
    return copies.size() == 2;
  }));
  const std::string body = envelope("downloadFiles", {{"device", serial_}, {"files", Json::array({"/A1.RZL", "/B2.WAV"})}});
  // Whole: the length is the archive's own (headers, data, descriptors, directory).
  CurlRun whole = curl_post(world_, body, 60);
  EXPECT_EQ(whole.status, 0) << whole.output;
  // 22 bytes are the closing record. Each entry adds 30 for its local header, 16 for the data
  // descriptor and 46 for its directory record, together 92, and its six letter name twice. That
  // gives 22 + 3,104 + 70,104 = 73,230 bytes, valid only while entries are stored uncompressed.
  const std::size_t archive = 22 + (92 + 2 * 6 + 3000) + (92 + 2 * 6 + 70000);
  EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(archive) + "\r\n"), std::string::npos) << whole.head;
  EXPECT_EQ(whole.body.size(), archive);
  // A stored copy cut short on disk: the reply ends before its length.
  std::filesystem::resize_file(copies["/B2.WAV"], 1000);
  CurlRun cut = curl_post(world_, body, 60);
  EXPECT_EQ(cut.status, 18) << cut.output;
  // The instrument is still connected with the whole file, yet the cut must show: the stored copy
  // is the source, and the gateway does not switch over midway.
  EXPECT_LT(cut.body.size(), archive);
  EXPECT_EQ(python_read(world_, body).rfind("IncompleteRead ", 0), 0u);
  // The single copy too.
  CurlRun single = curl_post(
      world_, envelope("downloadCurrentFile", {{"device", serial_}, {"mode", "byPath"}, {"value", "/B2.WAV"}}), 60);
  EXPECT_EQ(single.status, 18) << single.output;
  EXPECT_NE(single.head.find("Content-Length: 70000\r\n"), std::string::npos) << single.head;
  // The announced length stays 70,000 although the file on disk now has 1,000 bytes, so it does
  // not follow the size on disk. All 1,000 must still be delivered before the reply ends.
  EXPECT_EQ(single.body.size(), 1000u);
}

TEST_F(FileActions, AZipPastFourGiBIsRefusedBeforeAnyByte) {
  // Two 3 GiB files, made on each read and never held whole.
  sim_->add_generated_file(Instrument::kWorkingFolder, "BIG1.WAV", 3ll << 30);
  // One file of 3,221,225,472 bytes fits below the 4,294,967,296 limit and two do not, so the
  // message must name the second. The ll suffix is needed because 3 shifted by 30 does not fit a
  // 32-bit int.
  sim_->add_generated_file(Instrument::kWorkingFolder, "BIG2.WAV", 3ll << 30);
  Json refused = world_.api("downloadFiles", {{"device", serial_}, {"files", Json::array({"/BIG1.WAV", "/BIG2.WAV"})}});
  EXPECT_EQ(refused["Status"], "error") << refused.dump();
  EXPECT_EQ(refused.value("StatusMessage", ""), "ZIP archive would pass 4 GiB with BIG2.WAV");
  // The two longer prefixes cannot both match one command, so the sum equals the total only if
  // every read began with one of them. A single read elsewhere makes the total larger.
  EXPECT_EQ(received(sim_, "#D,r,0,"), received(sim_, "#D,r,0,5,") + received(sim_, "#D,r,0,40,"))
      << "a file part was read";
}

TEST_F(FileActions, AbandonedRecordedFileDownloadsFreeTheirSlots) {
  sim_->handle("#1,S1;");
  const std::string body = envelope("downloadCurrentFile", {{"device", serial_}, {"mode", "current"}, {"value", "RZL"}});
  std::vector<std::future<CurlRun>> abandoned;
  // All 16 run at the same time and give up after 2 seconds. The recording never stops meanwhile,
  // so none of them can end normally and release its slot that way.
  for (int i = 0; i < 16; ++i)
    abandoned.push_back(std::async(std::launch::async, [&] { return curl_post(world_, body, 2); }));
  for (auto& run : abandoned) {
    CurlRun r = run.get();
    EXPECT_EQ(r.status, 28) << r.output << r.body.substr(0, 200);  // curl's time-out: the reply never ended
  }
  // Within 5 s of the last client leaving, a 17th starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool started = false;
  std::string last;
  // A slot may be freed a little after its client leaves, so the request is repeated until the
  // deadline instead of being tried once.
  while (!started && std::chrono::steady_clock::now() < deadline) {
    CurlRun r = curl_post(world_, body, 1);
    // The 17th download also runs into curl's time limit because the recording goes on, so the
    // exit status says nothing. The Content-Disposition header tells a started download from a
    // refusal, whose text is kept in last.
    started = r.head.find("Content-Disposition") != std::string::npos;
    last = r.body.substr(0, 200);
  }
  EXPECT_TRUE(started) << last;
  // The recording is stopped only after the check. Stopping earlier would let open downloads
  // finish by themselves and hide slots that abandoned clients still held.
  sim_->handle("#1,S0;");
}

}  // namespace
}  // namespace quillon::e2e
