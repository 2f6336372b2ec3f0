// Setup files: the record, Base64, and "getSetup", "setSetup", "copySetup"
// through the dispatcher against simulated instruments.
#include <gtest/gtest.h>

#include <algorithm>

#include "requestActions/ActionTestSupport.h"
#include "requestActions/Base64.h"
#include "requestActions/setupFile.h"

namespace quillon {
namespace {

using test::ActionWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
// The tests compare replies with these texts for equality, so a change of wording in the actions
// has to be repeated here.
constexpr const char* kUnhandled = "An unhandled error occurred during execution. Please try again!";
constexpr const char* kSetupFileForm = "The \"file\" parameter must be a setup file as Base64 text";
constexpr const char* kIncompatible = "The setup file is not compatible with the device";

// The setup commands an instrument received: stop/start (the protocol
// object sends the switch twice), uploads, loads.
Strings setup_commands(const sim::Instrument& instrument) {
  Strings out;
  for (const auto& c : instrument.commands()) {
    // rfind(prefix, 0) == 0 is a prefix test. "#1,S?;" starts like the stop and start switch but
    // is left out, so an instrument that only received that query still counts as having no setup
    // commands.
    if (c.rfind("#1,S", 0) == 0 && c != "#1,S?;") out.push_back(c);
    // An upload is recorded as its head alone, "#9,<kind>,<size>,"; the body has to be checked
    // through uploaded_setup().
    if (c.rfind("#9,", 0) == 0 || c.rfind("#7,LS,", 0) == 0) out.push_back(c);
  }
  return out;
}

// A setup file like the instrument's, with another name.
std::string with_name(std::string file, const std::string& name) {
  // The name occupies bytes 34 to 59, 26 bytes. Clearing them first removes the tail of a longer
  // old name and leaves the zero that ends the new one, so a name may have at most 25 characters.
  // The file must hold at least 60 bytes, since nothing here checks its length.
  std::fill(file.begin() + 34, file.begin() + 60, '\0');
  std::copy(name.begin(), name.end(), file.begin() + 34);
  return file;
}

// Covers the name at offset 34, which counts only if a zero byte ends it, and the truth value,
// which is false just for empty content.
TEST(SetupFileRecord, NameAndTruth) {
  struct Case {
    std::string bytes;
    std::string name;
    bool truth;
  };
  std::string named(40, 'x');
  // The explicit length 4 keeps the zero inside the literal; without it the string would stop
  // after "AB". Bytes 34 to 37 become A, B, zero, C, so the name ends at "AB" and the rest is
  // ignored.
  named.replace(34, 4, std::string("AB\0C", 4));
  // Sixteen bytes follow offset 34 but no zero ends them, so the expected name is empty and not a
  // run of 'y'.
  std::string noNul(50, 'y');
  std::string nulAt34(50, 'z');
  nulAt34[34] = '\0';
  // The lengths 34 and 35 sit at the edge: with 34 bytes the name would start just past the end,
  // with 35 there is one byte and no zero. The last case shows that a name of several UTF-8 bytes
  // comes through unchanged.
  const Case cases[] = {
      {"", "", false},
      {std::string(34, 'a'), "", true},
      {std::string(35, 'a'), "", true},
      {named, "AB", true},
      {noNul, "", true},
      {nulAt34, "", true},
      {std::string(34, '\0') + "\xc3\xa9t\xc3\xa9" + std::string(1, '\0'), "\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    setupFile f(c.bytes);
    EXPECT_EQ(f.content, c.bytes);
    EXPECT_EQ(f.size, c.bytes.size());
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(static_cast<bool>(f), c.truth);
  }
  // The byte 0xff occurs in no UTF-8 text. The zero after it matters: an unterminated name counts
  // as empty, as above, and would not reach the check.
  const std::string bad = std::string(34, '\0') + "\xff" + std::string(1, '\0');
  try {
    setupFile f(bad);
    FAIL() << "accepted a name that is not UTF-8";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid bytes provided for setupFile");
  }
}

TEST(Base64Text, RoundTripAndLenientDecoding) {
  // Lengths 0 to 4 cover the three possible remainders of a division by 3, and so each kind of
  // padding. The last value has a zero byte and a byte above 0x7f, hence its explicit length.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foob"), std::string("\0\xff\x10", 3)}) {
    const auto text = base64_encode(bytes);
    // Every started group of 3 bytes gives 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8, and 0
    // bytes give 0.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // Line breaks, and in the next check a space and a '*', are skipped before the groups are
  // formed, so both texts decode like "Zm9vYg==".
  EXPECT_EQ(base64_decode("Zm9v\r\nYg=="), "foob");
  EXPECT_EQ(base64_decode("Zm 9v*Yg=="), "foob");
  // Leniency ends here: incomplete groups (3, 6 and 7 characters), data after the padding, and
  // bytes outside ASCII, which are refused even after the complete group "Zm9v".
  for (const char* bad : {"abc", "Zm9vYg", "Zm9vYg=", "Zg=A", "Zm9v\xc3\xa9"}) {
    EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
  }
}

TEST(GetSetup, RefusalsAndTheFile) {
  // The order of the add calls fixes the indices: w.instrument(0) is 22001 and w.instrument(1) is
  // 22002.
  ActionWorld w;
  w.add(ActionWorld::config("630", "22001"));
  w.add(ActionWorld::config("410", "22002"));
  struct Case {
    const char* command;
    const char* message;  // empty: success
  };
  // Serials are matched exactly, so "22001 " with its trailing space is unknown, and the reply
  // repeats that space. A serial sent as a number is accepted like its text.
  const Case cases[] = {
      {R"({"Request": "getSetup"})", "The \"device\" parameter is missing"},
      {R"({"Request": "getSetup", "Params": {}})", "The \"device\" parameter is missing"},
      {R"({"Request": "getSetup", "Params": {"device": ""}})", "The \"device\" parameter is missing"},
      {R"({"Request": "getSetup", "Params": {"device": "22001 "}})", "Device 22001  is not connected"},
      {R"({"Request": "getSetup", "Params": {"device": "9"}})", "Device 9 is not connected"},
      {R"({"Request": "getSetup", "Params": {"device": 22001}})", ""},
      {R"({"Request": "getSetup", "Params": {"device": "22002"}})", ""},
  };
  for (const auto& c : cases) {
    Json reply = w.run(c.command);
    if (*c.message) {
      EXPECT_EQ(reply["Status"], "error") << c.command;
      EXPECT_EQ(reply["StatusMessage"], c.message) << c.command;
      EXPECT_FALSE(reply.contains("Response"));
      continue;
    }
    // ASSERT leaves the test on failure. The lines below read "setupfile" as a string, which would
    // throw on an error reply without a "Response".
    ASSERT_EQ(reply["Status"], "ok") << c.command << reply.dump();
    const std::string text = reply["Response"]["setupfile"];
    // The instrument to compare with is picked from the command text, because the successful cases
    // use different devices.
    const std::size_t index = std::string(c.command).find("22002") != std::string::npos ? 1 : 0;
    const std::string file = w.instrument(index).setup_file();
    EXPECT_EQ(text.size(), (file.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), file);
    EXPECT_EQ(file.substr(0, 6), "Ostrel");
  }
  EXPECT_TRUE(w.log.has(Level::Info, "getSetup: requested for device=None"));
  EXPECT_TRUE(w.log.has(Level::Warning,
                        "getSetup: device 9 not found in connected devices (available: ['22001', '22002'])"));
  EXPECT_TRUE(w.log.has(Level::Info, "getSetup: device 22001 found (type=630, connected=True)"));
  EXPECT_TRUE(w.log.has(Level::Info, "getSetup: success for device 22001, setup size=" +
                                         std::to_string(w.instrument(0).setup_file().size()) + " bytes"));
  // A successful download marks the device as in interactive use, which shows as the step size
  // 32768; an unmarked device in the copy tests has 131072.
  EXPECT_EQ(w.dsc->getStepSize("22001"), 32768);
}

TEST(GetSetup, FailedReadLostInstrumentAndEscapedNames) {
  ActionWorld w;
  w.add(ActionWorld::config("630", "22001"));
  // A failed write of the download command is an ordinary result: downloadSetup returns None and
  // the client gets a specific text. The dropped connection further down travels as an exception
  // instead.
  w.links[0]->fail_writes_of("#4,4");
  Json reply = w.run(R"({"Request": "getSetup", "Params": {"device": "22001"}})");
  EXPECT_EQ(reply["StatusMessage"], "Failed to download setup from device (timeout or connection error)");
  EXPECT_FALSE(reply.contains("Response"));
  EXPECT_EQ(w.log.count_containing("getSetup: downloadSetup returned None for device 22001"), 1);

  w.links[0]->fail_writes_of("");
  // Here the command does reach the instrument, which then drops the connection. The error is
  // logged with its device and cause, while the client sees just the general text.
  w.instrument(0).misbehave({.kind = sim::Misbehaviour::Kind::Drop, .prefix = "#4,4"});
  reply = w.run(R"({"Request": "getSetup", "Params": {"device": "22001"}})");
  EXPECT_EQ(reply["StatusMessage"], kUnhandled);
  EXPECT_EQ(w.log.count_containing("getSetup: error for device 22001: Disconnected: "), 1);

  // A client's text reaches the log on one line, its control characters escaped.
  w.run(Json{{"Request", "getSetup"}, {"Params", {{"device", "22\n001\x1b[2J"}}}});
  for (const auto& [level, text] : w.log.lines()) {
    if (text.find("getSetup") == std::string::npos) continue;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  // The newline is logged as a backslash and an n, and the escape character as the four characters
  // \x1b, so the entry stays readable on one line.
  EXPECT_TRUE(w.log.has(Level::Info, "getSetup: requested for device=22\\n001\\x1b[2J"));
}

// Kept apart from the gtest fixture so that a test can also build fresh worlds in a loop. The
// setup comes from the 630, which makes it fit device 22001 and not 22002, a 410.
struct SetSetupWorld {
  SetSetupWorld() {
    w.add(ActionWorld::config("630", "22001"));
    w.add(ActionWorld::config("410", "22002"));
    setup = w.instrument(0).setup_file();
  }
  Json set(const Json& params) { return w.run(Json{{"Request", "setSetup"}, {"Params", params}}); }
  ActionWorld w;
  std::string setup;
};
struct SetSetupFixture : ::testing::Test, SetSetupWorld {};

TEST_F(SetSetupFixture, RefusalsSendNothing) {
  struct Case {
    Json params;
    const char* message;
  };
  // The world is shared by the cases, so a command sent by one of them would also fail the checks
  // after it. The first case lacks both parameters and shows that "file" is checked first. Valid
  // Base64 of 65 bytes is still refused as too short. The name "A;#7,LS,X" would end the load
  // command at its ';' and append a second one.
  const Case cases[] = {
      {Json::object(), "The \"file\" parameter is missing"},
      {Json{{"file", ""}, {"device", "22001"}}, "The \"file\" parameter is missing"},
      {Json{{"file", base64_encode(setup)}}, "The \"device\" parameter is missing"},
      {Json{{"file", "abc"}, {"device", "22001"}}, kSetupFileForm},
      {Json{{"file", 5}, {"device", "22001"}}, kSetupFileForm},
      {Json{{"file", base64_encode(setup.substr(0, 65))}, {"device", "22001"}}, kSetupFileForm},
      {Json{{"file", base64_encode(setup)}, {"device", "22002"}}, kIncompatible},
      {Json{{"file", base64_encode(setup)}, {"device", "77"}}, "Device not found"},
      {Json{{"file", base64_encode(with_name(setup, "A;#7,LS,X"))}, {"device", "22001"}},
       "The setup name 'A;#7,LS,X' is not allowed (no ';', ',', '#' or control characters)"},
      {Json{{"file", base64_encode(with_name(setup, "NEW\nLINE"))}, {"device", "22001"}},
       "The setup name 'NEW\\nLINE' is not allowed (no ';', ',', '#' or control characters)"},
  };
  for (const auto& c : cases) {
    Json reply = set(c.params);
    EXPECT_EQ(reply["Status"], "error") << c.params.dump();
    EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    EXPECT_TRUE(setup_commands(w.instrument(0)).empty()) << c.params.dump();
    EXPECT_TRUE(setup_commands(w.instrument(1)).empty()) << c.params.dump();
  }
  // The refused type still counts as interactive use.
  EXPECT_EQ(w.dsc->getStepSize("22002"), 32768);
}

TEST_F(SetSetupFixture, UploadThenLoadInOrderWithThePause) {
  struct Case {
    Json overwrite;
    std::string name;
    const char* uploadKind;
  };
  const Case cases[] = {{nullptr, "SETTINGS", "2"}, {true, "SETTINGS", "2"}, {true, "", "4"}, {false, "MY SETUP", "2"}};
  for (const auto& c : cases) {
    // A fresh world for each case, because received commands and pauses accumulate in it.
    SetSetupWorld f;
    Json params{{"file", base64_encode(with_name(f.setup, c.name))}, {"device", 22001}};
    // Null stands for leaving the parameter out, which has to act like false.
    if (!c.overwrite.is_null()) params["overwrite"] = c.overwrite;
    const bool overwrite = c.overwrite == Json(true);
    Json reply = f.set(params);
    EXPECT_EQ(reply["Status"], "ok") << reply.dump();
    EXPECT_FALSE(reply.contains("Response"));
    // The instrument gets the file without its first 32 bytes, so the name at file offset 34 lies
    // at offset 2 of the body.
    const std::string body = with_name(f.setup, c.name).substr(32);
    // The order is the point: stop, upload, then load by name. One stop shows up as two "#1,S0;".
    // The upload kind is 4 with overwrite and 2 without, and the size is that of the body, not of
    // the file. An empty name still gives a load command, "#7,LS,;".
    EXPECT_EQ(setup_commands(f.w.instrument(0)),
              (Strings{"#1,S0;", "#1,S0;", std::string("#9,") + (overwrite ? "4" : "2") + "," + std::to_string(body.size()) + ",",
                       "#7,LS," + c.name + ";"}));
    EXPECT_EQ(f.w.instrument(0).uploaded_setup(), body);
    EXPECT_EQ(f.w.instrument(0).applied_setup(), c.name);
    EXPECT_EQ(f.w.taken_pauses(), (std::vector<milliseconds>{milliseconds(2000)}));
    EXPECT_FALSE(f.w.instrument(0).measuring());
    EXPECT_TRUE(setup_commands(f.w.instrument(1)).empty());
    (void)c.uploadKind;
  }
}

TEST_F(SetSetupFixture, FailedUploadOrLoadIsAnErrorForThatInstrument) {
  struct Case {
    const char* failing;
    const char* message;
  };
  const Case cases[] = {
      {"#9,", "Uploading the setup to device 22001 failed"},
      {"#7,LS,", "Loading the setup on device 22001 failed"},
  };
  for (const auto& c : cases) {
    SetSetupWorld f;
    // Only writes starting with this prefix fail, so in the second case the upload has already
    // succeeded when the load fails, and the message has to name the right step.
    f.w.links[0]->fail_writes_of(c.failing);
    Json reply = f.set(Json{{"file", base64_encode(f.setup)}, {"device", "22001"}});
    EXPECT_EQ(reply["Status"], "error") << c.failing;
    EXPECT_EQ(reply["StatusMessage"], c.message);
  }
}

// Index i holds serial i + 1: 0 to 2 are of type 630 and measuring, 3 and 4 of type 410. Because
// the first three start out measuring, a stop sent to one of them is visible.
struct CopyWorld {
  CopyWorld() {
    for (const char* serial : {"1", "2", "3"}) {
      auto cfg = ActionWorld::config("630", serial);
      cfg.measuring = true;
      w.add(cfg);
    }
    w.add(ActionWorld::config("410", "4"));
    w.add(ActionWorld::config("410", "5"));
  }
  Json copy(const Json& params) { return w.run(Json{{"Request", "copySetup"}, {"Params", params}}); }
  // Judged by the name of the loaded setup, so an upload without a following load does not count
  // as written.
  bool written(std::size_t i) { return !w.instrument(i).applied_setup().empty(); }
  ActionWorld w;
};
struct CopyFixture : ::testing::Test, CopyWorld {};

TEST_F(CopyFixture, RefusalsTouchNoTarget) {
  struct Case {
    Json params;
    const char* message;
  };
  // The source is read from "sourceDevice"; a request with just "device" is refused as having
  // none. An empty target list counts as a missing one.
  const Case cases[] = {
      {Json::object(), "The \"targetDevices\" parameter is missing"},
      {Json{{"sourceDevice", "1"}, {"targetDevices", Json::array()}}, "The \"targetDevices\" parameter is missing"},
      {Json{{"device", "1"}, {"targetDevices", {"2"}}}, "The \"device\" parameter is missing"},
      {Json{{"sourceDevice", "99"}, {"targetDevices", {"2"}}}, "Getting source setup failed"},
  };
  for (const auto& c : cases) {
    Json reply = copy(c.params);
    EXPECT_EQ(reply["StatusMessage"], c.message) << c.params.dump();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(setup_commands(w.instrument(i)).empty()) << c.params.dump();
  }
  // A source that is connected but cannot be read gives the same reply as an unknown one, and no
  // target has been touched by then.
  w.links[0]->fail_writes_of("#4,4");
  EXPECT_EQ(copy(Json{{"sourceDevice", 1}, {"targetDevices", {"2"}}})["StatusMessage"], "Getting source setup failed");
  EXPECT_TRUE(w.log.has(Level::Error, "Getting source setup failed"));
  EXPECT_TRUE(setup_commands(w.instrument(1)).empty());
}

TEST_F(CopyFixture, CopiesToCompatibleTargetsOnceInRegistryOrder) {
  // Serials 3 and 1 are written, 3 once although it is listed twice, and 1 although it is the
  // source. 5 and 4 are of the other type and add one message each, while the unknown 77 adds
  // none. The status is "error" even though two copies succeeded.
  Json reply = copy(Json{{"sourceDevice", "1"}, {"targetDevices", {"5", "3", "4", "3", "1", "77"}}});
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], std::string(kIncompatible) + ", " + kIncompatible);
  const std::string body = w.instrument(0).setup_file().substr(32);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(setup_commands(w.instrument(i)),
              (Strings{"#1,S0;", "#1,S0;", "#9,2," + std::to_string(body.size()) + ",", "#7,LS,SETTINGS;"}))
        << i;
    EXPECT_FALSE(w.instrument(i).measuring());
  }
  // Serial 2 was not listed, so it must still be measuring.
  EXPECT_TRUE(setup_commands(w.instrument(1)).empty());
  EXPECT_TRUE(w.instrument(1).measuring());
  EXPECT_TRUE(setup_commands(w.instrument(3)).empty());
  // One pause for each of the two written targets, none for the refused ones.
  EXPECT_EQ(w.taken_pauses().size(), 2u);
  EXPECT_EQ(w.dsc->getStepSize("3"), 32768);
  EXPECT_EQ(w.dsc->getStepSize("4"), 131072);  // refused targets are not marked

  // Nothing listed is connected: ok, nothing written.
  CopyWorld f;
  reply = f.copy(Json{{"sourceDevice", "1"}, {"targetDevices", {"8", "9"}}, {"overwrite", true}});
  EXPECT_EQ(reply["Status"], "ok");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(f.written(i));
}

TEST_F(CopyFixture, BadNamesBadListsAndLostTargets) {
  // A source whose stored setup name could end the load command.
  const std::string file = with_name(w.instrument(0).setup_file(), "X;#1,S1");
  const std::string body = file.substr(32);
  // Handed straight to the simulator, since setSetup would refuse this name. Copied on, it would
  // give "#7,LS,X;#1,S1;", a load followed by a start command.
  w.instrument(0).handle("#9,2," + std::to_string(body.size()) + "," + body);
  Json reply = copy(Json{{"sourceDevice", "1"}, {"targetDevices", {"2"}}});
  EXPECT_EQ(reply["StatusMessage"], "The setup name 'X;#1,S1' is not allowed (no ';', ',', '#' or control characters)");
  EXPECT_TRUE(setup_commands(w.instrument(1)).empty());

  // One serial as a text is no list: refused as such, not a silent "ok".
  CopyWorld f;
  reply = f.copy(Json{{"sourceDevice", "1"}, {"targetDevices", "2"}});
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "The \"targetDevices\" parameter must be a list of serials");
  EXPECT_EQ(f.w.log.count_containing("copy setup error"), 0);
  EXPECT_FALSE(f.written(1));

  CopyWorld g;
  // Serial 2 drops the connection on the upload, before serial 3 has had its turn.
  g.w.instrument(1).misbehave({.kind = sim::Misbehaviour::Kind::Drop, .prefix = "#9,"});
  reply = g.copy(Json{{"sourceDevice", "1"}, {"targetDevices", {"2", "3"}}});
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "Copying the setup to device 2 failed");
  EXPECT_FALSE(g.written(2));  // the copy ends at the lost target
  EXPECT_EQ(g.w.log.count_containing("copy setup error"), 1);

  CopyWorld h;
  // Serial 2 is finished before the load on serial 3 fails; its copy is kept and not rolled back.
  h.w.links[2]->fail_writes_of("#7,LS,");
  reply = h.copy(Json{{"sourceDevice", "1"}, {"targetDevices", {"2", "3"}}});
  EXPECT_EQ(reply["StatusMessage"], "Loading the setup on device 3 failed");
  EXPECT_TRUE(h.written(1));
}

}  // namespace
}  // namespace quillon
