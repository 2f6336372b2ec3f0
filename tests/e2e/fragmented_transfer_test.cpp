// File transfers from an instrument whose replies arrive in small pieces or
// slowly, on the built gateway: single files, ZIP archives and automatic
// copies are byte-identical to the instrument's files, and its polling
// loses no second meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/Subprocess.h"
#include "e2e/E2eWorld.h"
#include "support/TestSupport.h"

namespace quillon::e2e {
namespace {

using sim::Instrument;
using sim::Misbehaviour;

HttpReply post(World& world, const std::string& command, const Json& params) {
  return http_post(world.gw.ports().api, to_reply_text(Json{{"Request", command}, {"Params", params}}),
                   std::chrono::seconds(180), "application/json");
}

// The first result column of `serial` over the last `seconds` seconds.
Json history_values(World& world, const std::string& serial, long long seconds) {
  Json e = entry_of(world.api("getResultsHistory", {{"period", seconds}, {"devices", Json::array({serial})}}), serial);
  if (!e.is_object() || e["results"].empty()) return Json::array();
  return e["results"][0]["values"];
}

struct Mode {
  const char* label;
  Misbehaviour misbehaviour;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.label; }

class FragmentedTransfer : public ::testing::TestWithParam<Mode> {};

TEST_P(FragmentedTransfer, CopiesAreByteIdenticalAndPollingLosesNoSecond) {
  World world(automatic_download(Json::array({"wav"})));
  ASSERT_TRUE(world.start()) << world.gw.output();
  const std::string serial = "870051";
  // Misbehaving from the first byte: no transfer part is timed on a fast link.
  auto inst = make_instrument("870", serial);
  inst->misbehave(GetParam().misbehaviour);
  world.dial(inst);
  ASSERT_TRUE(world.wait_results({serial}));
  const auto began = std::chrono::steady_clock::now();

  // Automatic download of B2.WAV runs beside the client's downloads.
  const std::string b2 = *inst->file_content(Instrument::kWorkingFolder, "B2.WAV");
  const std::string a1 = *inst->file_content(Instrument::kWorkingFolder, "A1.RZL");
  const std::string c3 = *inst->file_content(Instrument::kSubFolder, "C3.RZL");

  HttpReply single = post(world, "downloadCurrentFile", {{"device", serial}, {"mode", "byPath"}, {"value", "/A1.RZL"}});
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body.size(), a1.size());
  EXPECT_TRUE(single.body == a1);

  test::TempDir dir;
  HttpReply zip = post(world, "downloadFiles", {{"device", serial}, {"files", Json::array({"/A1.RZL", "/DIR1/C3.RZL"})}});
  ASSERT_EQ(zip.status, 200);
  test::write_file(dir / "files.zip", zip.body);
  auto a1z = run_command({"/usr/bin/unzip", "-p", (dir / "files.zip").string(), "A1.RZL"}, std::chrono::seconds(60));
  auto c3z = run_command({"/usr/bin/unzip", "-p", (dir / "files.zip").string(), "DIR1/C3.RZL"}, std::chrono::seconds(60));
  EXPECT_TRUE(a1z.output == a1) << a1z.output.size();
  EXPECT_TRUE(c3z.output == c3) << c3z.output.size();

  const fs::path copy = world.gw.folder() / "dav" / serial / "B2_2023-12-24_13-05-08.WAV";
  ASSERT_TRUE(eventually([&] { return test::read_file(copy) == b2; }, std::chrono::seconds(200)))
      << fs::exists(copy) << " " << world.gw.log("error.log").substr(0, 3000);

  // Every second since the misbehaviour began has its record.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  Json values;
  ASSERT_TRUE(eventually([&] {
    values = history_values(world, serial, seconds);
    return values.size() == static_cast<std::size_t>(seconds) && !values.back().is_null();
  }, std::chrono::seconds(20))) << values.dump();
  std::size_t lost = 0;
  for (const auto& v : values) lost += v.is_null() ? 1 : 0;
  EXPECT_EQ(lost, 0u) << values.dump() << "\n" << world.gw.folder();
  EXPECT_EQ(world.gw.log("error.log").find("count field is not a number"), std::string::npos);
  EXPECT_EQ(world.gw.log("error.log").find("not valid UTF-8"), std::string::npos);
}

Misbehaviour split_replies() {
  Misbehaviour m;
  m.kind = Misbehaviour::Kind::Split;
  m.pieceSize = 7;
  m.gapMs = 5;
  return m;
}

Misbehaviour slow_replies() {
  Misbehaviour m;
  m.kind = Misbehaviour::Kind::Slow;
  m.bytesPerSecond = 5000;
  return m;
}

INSTANTIATE_TEST_SUITE_P(Links, FragmentedTransfer,
                         ::testing::Values(Mode{"split7", split_replies()}, Mode{"slow5000", slow_replies()}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillon::e2e
