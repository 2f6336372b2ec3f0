// The cloud relay request handler against a simulated instrument: the
// gateway's own answers, the framing of the first reply, the order of
// sends, start/stop writes, payload reads and failures.
#include <gtest/gtest.h>

#include "links/RelayTestSupport.h"

namespace quillon::test {
namespace {

struct AnswerCase {
  std::string label;
  std::string type;
  std::string unit;  // QG500Serial
  std::string command;
  std::string expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class GatewayAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(GatewayAnswers, SendsTheExpectedBareReply) {
  const AnswerCase& c = GetParam();
  SimInstrument sim(sim_of_type(c.type));
  NeridaHandler handler(sim.helper, "b", c.type, handler_settings(&sim.log, c.unit));
  ScriptedStream stream;
  const std::string result = handler.handleRequest(c.command, &stream);
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_EQ(stream.sent[0], c.expected);
  EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, GatewayAnswers,
    ::testing::Values(
        AnswerCase{"identity_desktop", "630", "", "#7,QD,0;", "#7,QD,quillon_linux,0,1.2.3,0;"},
        AnswerCase{"identity_unit", "630", "Q5-77", "#7,QD,0;", "#7,QD,500,Q5-77,1.2.3,0;"},
        AnswerCase{"identity_875_passes_qd", "875", "", "#7,QD,0;", "#7,?;"},
        AnswerCase{"identity_875_answers_rz", "875", "", "#7,RZ,0;", "#7,RZ,quillon_linux,0,1.2.3,0;"},
        AnswerCase{"ack_a_three_items", "630", "", "#7,QD,A;", "#7,QD,A,,;"},
        AnswerCase{"ack_a_four_items", "630", "", "#7,QD,A,1;", "#7,QD,A;"},
        AnswerCase{"ack_f", "630", "", "#7,QD,F;", "#7,QD,OK;"},
        AnswerCase{"gp_unknown_to_instrument", "630", "", "#7,GP;",
                   "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;"},
        // MD5("abc"): shared text "a", serial "b", challenge "c".
        AnswerCase{"challenge", "630", "", "#7,MD,c;", "#7,MD,900150983CD24FB0D6963F7D28E17F72;"},
        AnswerCase{"challenge_with_fourth_item", "630", "", "#7,MD,c,d;", "#7,?;"},
        AnswerCase{"plain_query_passes", "630", "", "#1,N?;", "#1,N12345;"},
        AnswerCase{"system_query_instrument_knows", "630", "", "#7,BS;", "#7,BS,85,1;"}),
    [](const auto& info) { return info.param.label; });

TEST(NeridaHandler, ChallengeAnswerChangesWithSerialAndChallenge) {
  const std::string base = challenge_answer("shared", "100", "x1");
  EXPECT_EQ(base.size(), 32u);
  EXPECT_NE(base, challenge_answer("shared", "101", "x1"));
  EXPECT_NE(base, challenge_answer("shared", "100", "x2"));
}

TEST(NeridaHandler, FirstTextReplyCarriesTheRequestId) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  const std::string result = handler.handleRequest("xAB;#1,N?;#1,U?;", &stream);
  ASSERT_EQ(stream.sent.size(), 2u);
  EXPECT_EQ(stream.sent[0], ">AB#1,N12345;");
  EXPECT_EQ(stream.sent[1], "#1,U630;");
  EXPECT_EQ(result, ">AB#1,N12345;#1,U630;");
}

TEST(NeridaHandler, FirstBinaryReplyCarriesIdAndLittleEndianLength) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  handler.handleRequest("xAB;#4,4;", &stream);
  ASSERT_EQ(stream.sent.size(), 1u);
  const std::string& framed = stream.sent[0];
  ASSERT_GT(framed.size(), 7u);
  EXPECT_EQ(framed.substr(0, 3), "<AB");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(framed[i])); };
  const std::uint32_t length = byte(3) | byte(4) << 8 | byte(5) << 16 | byte(6) << 24;
  EXPECT_EQ(length, framed.size() - 7);
  EXPECT_NE(framed.find(sim.instrument->setup_body()), std::string::npos);
}

TEST(NeridaHandler, SetupPartPassesOffsetAndLength) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  handler.handleRequest("#4,4,0,512;", &stream);
  const auto commands = sim.instrument->commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "#4,4,0,512;"), commands.end());
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_NE(stream.sent[0].find(sim.instrument->setup_body().substr(0, 512)), std::string::npos);
}

TEST(NeridaHandler, StartCommandIsWrittenWithoutReplyAndTakesTheHeaderAlong) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  handler.handleRequest("xAB;#1,S1;#1,N?;", &stream);
  EXPECT_TRUE(sim.instrument->measuring());
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_EQ(stream.sent[0], "#1,N12345;");
}

TEST(NeridaHandler, LoneHashRunsNothing) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  const auto before = sim.instrument->commands().size();
  EXPECT_EQ(handler.handleRequest("xAB;#", &stream), "");
  EXPECT_TRUE(stream.sent.empty());
  EXPECT_EQ(sim.instrument->commands().size(), before);
  EXPECT_EQ(handler.handleRequest("no command at all", &stream), "");
}

TEST(NeridaHandler, FailedSendStopsTheRequest) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  stream.fail_send = 1;
  EXPECT_EQ(handler.handleRequest("#1,N?;#1,U?;#1,W?;", &stream), "");
  ASSERT_EQ(stream.sent.size(), 1u);
  const auto commands = sim.instrument->commands();
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "#1,W?;"), commands.end());
  EXPECT_EQ(sim.log.count_containing("Socket error while sending response: "), 1);
}

TEST(NeridaHandler, PayloadIsReadWholeAcrossReads) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  stream.pieces = {"ab", "cde"};
  handler.handleRequest("#9,6,0,5;", &stream);
  EXPECT_EQ(sim.log.count_containing("#9,6,0,5;abcde"), 1);
  ASSERT_EQ(stream.sent.size(), 1u);
  EXPECT_EQ(stream.sent[0], "#9,1;");
}

TEST(NeridaHandler, PayloadThatStallsTimesOut) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  stream.pieces = {"ab"};
  EXPECT_THROW(handler.handleRequest("#9,6,0,5;", &stream), LinkTimeout);
  EXPECT_TRUE(stream.sent.empty());
}

class BadPayloadLengths : public ::testing::TestWithParam<std::string> {};

TEST_P(BadPayloadLengths, EndTheRequestBeforeAnyRead) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  ScriptedStream stream;
  stream.pieces = {"abc"};
  EXPECT_THROW(handler.handleRequest("#9,6,0," + GetParam() + ";", &stream), BadPayloadLength);
  EXPECT_EQ(stream.pieces.size(), 1u);
  EXPECT_TRUE(stream.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Relay, BadPayloadLengths,
                         ::testing::Values("x", "-1", "0x10", " 5", "99999999999", "1048577"));

TEST(NeridaHandler, SilentInstrumentFailsThePlainExchange) {
  SimInstrument sim(sim_of_type("630"));
  auto settings = handler_settings(&sim.log);
  settings.exchangeTimeout = std::chrono::milliseconds(200);
  NeridaHandler handler(sim.helper, "12345", "630", settings);
  sim.instrument->misbehave({sim::Misbehaviour::Kind::Silence, "#1,N?;"});
  ScriptedStream stream;
  EXPECT_ANY_THROW(handler.handleRequest("xAB;#1,N?;#1,U?;", &stream));
  EXPECT_TRUE(stream.sent.empty());
}

TEST(NeridaHandler, MissingFolderReplyEndsTheRequest) {
  SimInstrument sim(sim_of_type("630"));
  NeridaHandler handler(sim.helper, "12345", "630", handler_settings(&sim.log));
  sim.instrument->misbehave({sim::Misbehaviour::Kind::Silence, "#D,r"});
  ScriptedStream stream;
  EXPECT_ANY_THROW(handler.handleRequest("xAB;#D,r,0,5,0,64;#1,N?;", &stream));
  EXPECT_TRUE(stream.sent.empty());
  EXPECT_EQ(sim.log.count_containing("None AB"), 0);
  EXPECT_EQ(sim.log.count_containing("None xAB"), 1);
}

}  // namespace
}  // namespace quillon::test
