// Short, deterministic runs of the conversation and weather-line fuzz bodies:
// conversations recorded from the simulator, the four number replies that
// once overflowed, and mutations of them must never crash or trip the
// sanitizers. QUILLON_FUZZ_SEED_DIR=<dir> writes the recorded seeds there
// (the libFuzzer corpus folders are made that way).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fuzz/ConversationFuzz.h"
#include "fuzz/Mutation.h"
#include "fuzz/WeatherFuzz.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "sim/WeatherStation.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Passes everything to the simulator and keeps each command's reply bytes.
class RecordingLink : public ConnectionInterface {
 public:
  explicit RecordingLink(std::shared_ptr<ConnectionInterface> inner) : ConnectionInterface(1000, 64), inner_(inner) {}
  void write(std::string_view command, int timeout, bool log) override {
    // The slot is opened before the command is passed on, so a command without an answer still has
    // an empty entry and later replies keep their position.
    replies_.emplace_back();
    inner_->write(command, timeout, log);
  }
  std::string read(int timeout) override {
    std::string chunk = inner_->read(timeout);
    // A reply may arrive in several chunks, which are joined in the latest command's slot. Bytes
    // read before the first write are passed on but not recorded.
    if (!replies_.empty()) replies_.back() += chunk;
    return chunk;
  }
  void begin_transaction() override { inner_->begin_transaction(); }
  void end_transaction() override { inner_->end_transaction(); }
  void clear_queue() override { inner_->clear_queue(); }
  std::string script() const {
    std::string out;
    // The separator stands between replies, not after the last: replies A, nothing and B become A,
    // two separators, B.
    for (std::size_t i = 0; i < replies_.size(); ++i) out += (i ? std::string(1, fuzz::kReplySeparator) : "") + replies_[i];
    return out;
  }

 private:
  std::shared_ptr<ConnectionInterface> inner_;
  std::vector<std::string> replies_;
};

std::vector<std::string> conversation_seeds() {
  std::vector<std::string> seeds;
  for (std::size_t t = 0; t < std::size(fuzz::kConversationTypes); ++t) {
    sim::InstrumentConfig config;
    config.type = fuzz::kConversationTypes[t];
    // The serial is built from the type, so type "630" gives "63077". The test below searches for
    // that text to prove the recording belongs to the right instrument.
    config.serial = std::string(config.type) + "77";
    auto recording = std::make_shared<RecordingLink>(
        std::make_shared<sim::InProcessLink>(std::make_shared<sim::Instrument>(config)));
    fuzz::play_conversation(recording, config.type);
    // A seed is one byte holding the index into kConversationTypes, followed by the recorded
    // replies.
    seeds.push_back(std::string(1, static_cast<char>(t)) + recording->script());
  }
  // The replies that once overflowed, each where its command is asked.
  const std::string sep(1, fuzz::kReplySeparator);
  const std::string id = "#1,U870;" + sep + "#7,US,1;" + sep + "#1,N870001;" + sep;
  // The minutes times 60 are 9223372036854775860, which is 53 more than a signed 64-bit number can
  // hold; one minute less would still fit. The replies in front bring the conversation as far as
  // the command that reads this value.
  seeds.push_back(std::string(1, '\x07') + id + "#3;" + sep + "#7,LR,153722867280912931m,15m;");
  return seeds;
}

std::vector<std::string> weather_seeds() {
  // Drops the first byte of the report line, so the seeds start with the second.
  const auto line = [](std::vector<std::string> fields) { return sim::WeatherStation::report_line(fields).substr(1); };
  // The second line has large and negative values, the third has texts that are hard to parse as
  // numbers: 1e999 is beyond the range of a double, and nan is no number at all.
  return {line({"90", "1.25", "1013.2", "45", "21.5", "9.1", "0.0", "0.0", "N", "0", "0"}),
          line({"359", "40.0", "870.0", "100", "-40.0", "-41.0", "999.9", "120.5", "Y", "1", "2"}),
          line({"1e999", "-0", "nan", "45", "21.5", "9.1", "0.0", "0.0", "N", "0", "0"})};
}

// Fragments given to the mutator: separators, commands, control characters and numbers at the edge
// of 64-bit integers and doubles. Random byte changes alone would hardly ever form them.
const std::vector<std::string> kPieces = {";", ",", "?", "#1,N?;", "#3;", std::string(1, fuzz::kReplySeparator),
                                         "9223372036854775807", "-9223372036854775808", "153722867280912931m",
                                         "1e308", "h", "m", "\x02", "\x03", "\r\n", "Q,", ""};

void write_seeds(const char* folder, const std::vector<std::string>& seeds) {
  const char* root = std::getenv("QUILLON_FUZZ_SEED_DIR");
  // Without the variable nothing is written, so an ordinary test run leaves no files behind.
  if (!root) return;
  const auto dir = std::filesystem::path(root) / folder;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Binary mode keeps bytes such as line ends and control characters exactly as they were
    // recorded.
    std::ofstream(dir / ("seed_" + std::to_string(i)), std::ios::binary) << seeds[i];
  }
}

void run(const std::vector<std::string>& seeds, void (*body)(const std::uint8_t*, std::size_t), int mutations,
         std::uint32_t seed) {
  // A fixed seed gives the same inputs in each run, so a crash can be repeated. Adding or
  // reordering seeds or pieces changes which inputs are tried.
  std::mt19937 rng(seed);
  for (const auto& s : seeds) body(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (int i = 0; i < mutations; ++i) {
    // The list must not be empty, since its size is the divisor here.
    const std::string input = fuzz::mutate(seeds[rng() % seeds.size()], rng, kPieces);
    body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(ConversationFuzzSmoke, RecordedConversationsAndMutationsNeverCrash) {
  const auto seeds = conversation_seeds();
  // One seed for each type plus the handwritten one at the end.
  ASSERT_EQ(seeds.size(), std::size(fuzz::kConversationTypes) + 1);
  // Each recorded conversation identifies its instrument and gets past the status.
  for (std::size_t t = 0; t < std::size(fuzz::kConversationTypes); ++t) {
    // Without these checks a simulator that stopped answering would still give seeds, but short
    // ones that exercise little of the conversation.
    EXPECT_NE(seeds[t].find(std::string("#1,N") + fuzz::kConversationTypes[t] + "77;"), std::string::npos) << t;
    EXPECT_NE(seeds[t].find("#7,BS,"), std::string::npos) << t;
  }
  write_seeds("corpus_conversation", seeds);
  run(seeds, fuzz::fuzz_conversation, 600, 20261226);
}

TEST(WeatherFuzzSmoke, ReportLinesAndMutationsNeverCrash) {
  const auto seeds = weather_seeds();
  write_seeds("corpus_weather", seeds);
  run(seeds, fuzz::fuzz_weather_line, 3000, 20261227);
}

}  // namespace
}  // namespace quillon
