#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/links/FakeConnection.h"
#include "Device/protocol/RZ410ConnectionHelper.h"
#include "Device/protocol/RZ415ConnectionHelper.h"
#include "Device/protocol/RZ520ConnectionHelper.h"
#include "Device/protocol/RZ630ConnectionHelper.h"
#include "Device/protocol/RZ740ConnectionHelper.h"
#include "Device/protocol/RZ745ConnectionHelper.h"
#include "Device/protocol/RZ860ConnectionHelper.h"
#include "Device/protocol/RZ865ConnectionHelper.h"
#include "Device/protocol/RZ870ConnectionHelper.h"
#include "Device/protocol/RZ875ConnectionHelper.h"
#include "Device/protocol/connectionFactory.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using test::CaptureLog;
using test::FakeClock;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

// A protocol object of the model over a scripted link whose first reply is the
// serial the construction reads.
struct Scripted {
  explicit Scripted(const std::string& type, Strings replies) {
    replies.insert(replies.begin(), "#1,N12345;");
    link = std::make_shared<FakeConnection>(replies);
    ProtocolOptions options;
    options.log = &log;
    options.clock = clock;
    helper = connectionFactory().createConnection(type, link, std::make_shared<LogEnabler>(), options);
  }
  // Commands after the construction's serial query.
  Strings sent() const { return Strings(link->written_commands.begin() + 1, link->written_commands.end()); }

  CaptureLog log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();  // records the pauses
  std::shared_ptr<FakeConnection> link;
  std::shared_ptr<connectionHelper> helper;
};

TEST(ProtocolFactory, ChoosesTheModelClassByExactTypeCode) {
  struct Case {
    const char* type;
    const char* className;
    bool (*is)(connectionHelper*);
  };
  const Case cases[] = {
      {"410", "RZ410ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ410ConnectionHelper*>(h) != nullptr; }},
      {"415", "RZ415ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ415ConnectionHelper*>(h) != nullptr; }},
      {"520", "RZ520ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ520ConnectionHelper*>(h) != nullptr; }},
      {"630", "RZ630ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ630ConnectionHelper*>(h) != nullptr; }},
      {"740", "RZ740ConnectionHelper", [](connectionHelper* h) { return typeid(*h) == typeid(RZ740ConnectionHelper); }},
      {"745", "RZ745ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ745ConnectionHelper*>(h) != nullptr; }},
      {"860", "RZ860ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ860ConnectionHelper*>(h) != nullptr; }},
      {"865", "RZ865ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ865ConnectionHelper*>(h) != nullptr; }},
      {"870", "RZ870ConnectionHelper", [](connectionHelper* h) { return typeid(*h) == typeid(RZ870ConnectionHelper); }},
      {"875", "RZ875ConnectionHelper", [](connectionHelper* h) { return dynamic_cast<RZ875ConnectionHelper*>(h) != nullptr; }},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, {});
    EXPECT_TRUE(c.is(s.helper.get())) << c.type;
    EXPECT_TRUE(s.log.has(Level::Info, std::string("helper_class: ") + c.className)) << c.type;
    EXPECT_EQ(s.helper->serial, std::optional<std::string>("12345"));
    EXPECT_EQ(s.helper->type_, c.type);
  }
}

TEST(ProtocolFactory, UnknownTypesGetTheBaseClassAndStillTheLogSwitch) {
  for (const std::string type : {"650", "", "870 ", "0870"}) {
    CaptureLog log;
    auto link = std::make_shared<FakeConnection>(Strings{"#1,N1;"});
    auto sw = std::make_shared<LogEnabler>();
    ProtocolOptions options;
    options.log = &log;
    auto helper = connectionFactory().createConnection(type, link, sw, options);
    const connectionHelper& made = *helper;
    EXPECT_EQ(typeid(made), typeid(connectionHelper)) << type;
    EXPECT_EQ(helper->logCondition, sw) << type;
    EXPECT_TRUE(log.has(Level::Warning, "Unsupported device type: " + type + ", using base helper")) << type;
  }
}

TEST(ProtocolFactory, DefaultConnectionIsTheQuietBaseClass) {
  CaptureLog log;
  auto link = std::make_shared<FakeConnection>(Strings{"#1,N1;"});
  ProtocolOptions options;
  options.log = &log;
  auto helper = connectionFactory().getDefaultConnection(link, options);
  const connectionHelper& made = *helper;
  EXPECT_EQ(typeid(made), typeid(connectionHelper));
  EXPECT_EQ(log.count_containing("helper_class"), 0);
  EXPECT_EQ(log.count_containing("Unsupported"), 0);
}

TEST(ProtocolClasses, ResultQueryLettersPerModel) {
  struct Case {
    const char* type;
    const char* command;
  };
  const Case cases[] = {
      {"650", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;"}, {"630", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;"},
      {"870", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"}, {"875", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;"},
      {"520", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;"},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, {"#2,M1;"});
    EXPECT_EQ(s.helper->getValues(), std::optional<std::string>("#2,M1;")) << c.type;
    EXPECT_EQ(s.sent(), Strings{c.command}) << c.type;
  }
}

TEST(ProtocolClasses, RollingTimesPerModel) {
  using Times = std::optional<std::vector<long long>>;
  struct Case {
    const char* type;
    Strings replies;
    Times expected;
    Strings commands;
  };
  const Case cases[] = {
      {"630", {"#S,BT=60,BU=900;"}, std::vector<long long>{60, 900}, {"#S,BT,BU;"}},
      {"630", {"#S,BT=ab,BU=900;"}, std::vector<long long>{}, {"#S,BT,BU;"}},
      {"630", {"#2,?;"}, std::nullopt, {"#S,BT,BU;"}},  // a failed exchange
      {"865", {"#S,BU=15,BW=60;"}, std::vector<long long>{15, 60}, {"#S,BU,BW;"}},
      {"875", {"#S,QF=10,QG=20;"}, std::vector<long long>{10, 20}, {"#S,QF,QG;"}},
      {"520", {"#1,Xu=1,Xt=2;"}, std::vector<long long>{1, 2}, {"#1,Xu?,Xt?;"}},
      {"870", {"#7,LR,1m,15m;"}, std::vector<long long>{60, 900}, {"#7,LR;"}},
      {"870", {"#7,LR,30,900;"}, std::vector<long long>{30, 900}, {"#7,LR;"}},
      {"870", {"#7,LR,1h,15m;"}, std::vector<long long>{}, {"#7,LR;"}},
      // Minutes beyond what 64-bit seconds hold: the item fails, no wrap-around.
      {"870", {"#7,LR,153722867280912931m,15m;"}, std::nullopt, {"#7,LR;"}},
      {"870", {"#7,LR,-153722867280912931m,15m;"}, std::nullopt, {"#7,LR;"}},
      {"860", {"#7,US,3;"}, std::vector<long long>{900, 3600}, {"#7,US;"}},
      {"860", {"#7,US,1;"}, std::vector<long long>{900, 3600}, {"#7,US;"}},
      {"860", {"#7,US,2;", "#S,BU=60,BW=900;"}, std::vector<long long>{60, 900}, {"#7,US;", "#S,BU,BW;"}},
      {"860", {"#7,US,2;", "#S,BU=xx,BW=900;"}, std::vector<long long>{}, {"#7,US;", "#S,BU,BW;"}},
      {"650", {}, std::vector<long long>{}, {}},
      {"410", {}, std::vector<long long>{}, {}},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, c.replies);
    EXPECT_EQ(s.helper->get_rolling_times(), c.expected) << c.type << " " << (c.replies.empty() ? "" : c.replies[0]);
    EXPECT_EQ(s.sent(), c.commands) << c.type;
  }
}

TEST(ProtocolClasses, VibrationModePerModel) {
  struct Case {
    const char* type;
    Strings replies;
    std::optional<bool> expected;
    Strings commands;
  };
  const Case cases[] = {
      {"410", {}, true, {}},           {"740", {}, true, {}},           {"745", {}, true, {}},
      {"650", {}, false, {}},          {"630", {}, false, {}},          {"870", {"#1,Z0;"}, true, {"#1,Z?;"}},
      {"875", {"#1,Z1;"}, false, {"#1,Z?;"}}, {"870", {"#2;"}, std::nullopt, {"#1,Z?;"}},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, c.replies);
    EXPECT_EQ(s.helper->isInVibrationsMode(), c.expected) << c.type;
    EXPECT_EQ(s.sent(), c.commands) << c.type;
  }
}

TEST(ProtocolClasses, FftFlagPerModel) {
  struct Case {
    const char* type;
    const char* reply;
    std::optional<bool> expected;
    const char* command;
  };
  const Case cases[] = {
      {"870", "#1,M6;", true, "#1,M?;"},  {"875", "#1,M3;", false, "#1,M?;"}, {"740", "#S,CC1;", true, "#S,CC;"},
      {"745", "#S,CC3;", false, "#S,CC;"}, {"740", "#S,CC2;", std::nullopt, "#S,CC;"},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, {c.reply});
    EXPECT_EQ(s.helper->isSpectrumFFT(), c.expected) << c.type << " " << c.reply;
    EXPECT_EQ(s.sent(), Strings{c.command});
    if (!c.expected) {
      EXPECT_EQ(s.log.count_containing("Unknown Response 740 CC"), 1);
    }
  }
  Scripted base("650", {});
  EXPECT_EQ(base.helper->isSpectrumFFT(), false);
  EXPECT_TRUE(base.sent().empty());
}

TEST(ProtocolClasses, FftSeparationPerModel) {
  struct Case {
    const char* type;
    Strings replies;
    std::optional<double> expected;
    const char* error;
  };
  const Case cases[] = {
      {"870", {"#1,r5;", "#1,y0;"}, 1250.0 / 1600.0, nullptr},
      {"875", {"#1,r1;", "#1,y2;"}, 20000.0 / 400.0, nullptr},
      {"870", {"#1,r9;", "#1,y1;"}, 78.0 / 800.0, nullptr},
      {"870", {"#1,r0;"}, std::nullopt, "error reading 87 Separation"},
      {"870", {"#1,r5;", "#1,y7;"}, std::nullopt, "error reading 87 Separation"},
      {"740", {"#7,FR,3,1.25;"}, 1.25, nullptr},
      {"745", {"#7,FR,abc;"}, std::nullopt, "error reading 740 Separation"},
      {"740", {"#2;"}, std::nullopt, "error reading 740 Separation"},
      {"650", {}, 0.0, nullptr},
  };
  for (const auto& c : cases) {
    Scripted s(c.type, c.replies);
    EXPECT_EQ(s.helper->getFFTSeparation(), c.expected) << c.type << " " << (c.replies.empty() ? "" : c.replies[0]);
    if (c.error) {
      // Only the outer text is logged.
      EXPECT_EQ(s.log.count_containing(std::string("getFFTSeparation': ") + c.error), 1) << c.type;
      EXPECT_EQ(s.log.count_containing("87 FFT"), 0);
    }
  }
  EXPECT_EQ(RZ870ConnectionHelper::fft_band_table().at('6'), 625);
  EXPECT_EQ(RZ870ConnectionHelper::fft_band_table().at('7'), 312);
  EXPECT_EQ(RZ870ConnectionHelper::fft_band_table().at('8'), 156);
}

TEST(ProtocolClasses, SpectrumMarkerPerModel) {
  // True: the reply holds spectrum values.
  const std::string blank = std::string("#3; ") + "\x10\x00";
  const std::string zero = std::string("#3;\x00", 4) + "\x10\x00";
  const std::string other = std::string("#3;X") + "\x10\x00";
  struct Case {
    const char* type;
    const std::string* reply;
    bool expected;
  };
  const Case cases[] = {{"650", &blank, true}, {"650", &zero, true},  {"650", &other, false},
                        {"740", &blank, true}, {"740", &zero, false}, {"745", &zero, false}};
  for (const auto& c : cases) {
    Scripted s(c.type, {});
    EXPECT_EQ(s.helper->isSpectrumInResponse(*c.reply), std::optional<bool>(c.expected)) << c.type;
    EXPECT_TRUE(s.sent().empty());
  }
}

TEST(ProtocolClasses, Rz415AsksItsSpectrumWithItsOwnCommand) {
  Scripted s("415", {"#2;"});
  s.helper->read_spectrum(true, 5000, "#3,A?;");
  ASSERT_FALSE(s.sent().empty());
  EXPECT_EQ(s.sent().front(), "#3;");
  Scripted base("650", {"#2;"});
  base.helper->read_spectrum();
  ASSERT_FALSE(base.sent().empty());
  EXPECT_EQ(base.sent().front(), "#3,A?;");
}

// A setup of `size` bytes named `name` at byte 34, for type 870.
std::string setup_named(const std::string& name, std::size_t size = 100) {
  std::string setup(size, 'x');
  setup.replace(0, 6, "Ostrel");
  setup.replace(34, name.size(), name);
  setup[34 + name.size()] = '\0';
  setup[64] = static_cast<char>(870 % 256);
  setup[65] = static_cast<char>(870 / 256);
  return setup;
}

TEST(ProtocolClasses, Rz870WritesTheSetupAsANamedFileOnTheSetupDisk) {
  struct Case {
    bool overwrite;
    std::string name;
    Strings replies;
    Strings commands;  // text commands; the upload is checked apart
    bool uploaded;
  };
  const std::string setup = setup_named("TESTA", 1000);
  const Case cases[] = {
      {true, "TESTA", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,e,?;", "#D,w;", "#D,d;"},
       {"#D,d,?;", "#D,s,?;", "#D,d,1,9;", "#D,e,TESTA.RZS;", "UPLOAD", "#D,d,0,5;"}, true},
      {false, "TESTA", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,w;", "#D,d;"},
       {"#D,d,?;", "#D,s,?;", "#D,d,1,9;", "UPLOAD", "#D,d,0,5;"}, true},
      // The setup disk refuses: nothing is written and the folder is not changed back.
      {true, "TESTA", {"#D,d,0,5;", "#D,s,1,9;", "#D,d,?;"}, {"#D,d,?;", "#D,s,?;", "#D,d,1,9;"}, false},
      // No reply to the delete: the folder goes back to the working disk.
      {true, "TESTA", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#2;", "#D,d;"},
       {"#D,d,?;", "#D,s,?;", "#D,d,1,9;", "#D,e,TESTA.RZS;", "#D,d,0,5;"}, false},
  };
  for (const auto& c : cases) {
    Scripted s("870", c.replies);
    s.helper->writeSetup(setup, c.overwrite);
    Strings sent = s.sent();
    std::string upload;
    for (auto& command : sent) {
      if (command.rfind("#D,w,", 0) == 0) {
        upload = command;
        command = "UPLOAD";
      }
    }
    EXPECT_EQ(sent, c.commands) << c.overwrite;
    EXPECT_EQ(s.clock->pauses().front(), std::chrono::milliseconds(2000));
    if (c.uploaded) {
      EXPECT_EQ(upload, "#D,w,TESTA.RZS,1000,2;" + setup);
      EXPECT_EQ(s.helper->error_count("writeSetup"), 0);
    } else {
      EXPECT_TRUE(upload.empty());
      EXPECT_EQ(s.helper->error_count("writeSetup"), 1);
    }
  }
}

TEST(ProtocolClasses, Rz870SetupNamesThatWouldBreakACommandAreRefused) {
  for (const std::string& name : Strings{"A;B", "A,B", "#1", "A\x01"}) {
    Scripted s("875", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,w;", "#D,d;"});
    s.helper->writeSetup(setup_named(name), true);
    EXPECT_TRUE(s.sent().empty()) << name;
    EXPECT_EQ(s.helper->error_count("writeSetup"), 1);
  }
  Scripted empty("870", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,w;", "#D,d;"});
  empty.helper->writeSetup(setup_named("", 100), false);
  ASSERT_EQ(empty.sent().size(), 5u);
  EXPECT_EQ(empty.sent()[3].substr(0, 15), "#D,w,.RZS,100,2");
}

}  // namespace
}  // namespace quillon
