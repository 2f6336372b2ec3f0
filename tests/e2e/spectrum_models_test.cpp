// Spectra on the built gateway with the simulator's own instruments: every
// model at once gets its labelled bands, and one instrument whose spectrum
// cannot be labelled costs only its own entry.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"

namespace quillon::e2e {
namespace {

struct SpectrumModel {
  const char* type;
  const char* serial;
  const char* mode;    // "measurementMode"
  std::size_t bands;   // bands in the reply (vibration: three axes each)
  const char* first;   // label of the first band
  const char* label;   // "resultLabel"
};

const SpectrumModel kSpectrumModels[] = {
    {"870", "870061", "sound", 31, "20.0", "LAeq"},
    {"875", "875061", "sound", 31, "20.0", "LAeq"},
    {"410", "410061", "vibrations", 36, "0.1", "RMS"},
    {"740", "740061", "vibrations", 15, "0.8", "RMS"},
};

std::vector<std::string> serials_of_models() {
  std::vector<std::string> out;
  for (const auto& m : kSpectrumModels) out.push_back(m.serial);
  return out;
}

TEST(SpectrumModels, EveryDefaultModelAnswersLabelledBandsInOneRequest) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  for (const auto& m : kSpectrumModels) world.dial(m.type, m.serial);
  ASSERT_TRUE(world.wait_results(serials_of_models())) << world.gw.log("debug.log");

  Json reply = world.api("getSpectrumResults");
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply.dump() << world.gw.log("debug.log");
  for (const auto& m : kSpectrumModels) {
    SCOPED_TRACE(m.type);
    Json spectrum = entry_of(reply, m.serial);
    ASSERT_TRUE(spectrum.is_object()) << reply.dump();
    EXPECT_EQ(spectrum.value("measurementMode", ""), m.mode);
    EXPECT_EQ(spectrum.value("resultType", ""), "1/3 Octave");
    EXPECT_EQ(spectrum.value("resultLabel", ""), m.label) << spectrum.dump();
    ASSERT_EQ(spectrum["results"].size(), m.bands) << spectrum.dump();
    EXPECT_EQ(spectrum["results"][0].value("name", ""), m.first) << spectrum.dump();
    for (const auto& band : spectrum["results"]) EXPECT_FALSE(band.value("name", "").empty()) << band.dump();
  }
  EXPECT_EQ(world.gw.log("debug.log").find("Unknown Response 740 CC"), std::string::npos);
  EXPECT_EQ(world.gw.log("debug.log").find("Separation"), std::string::npos);
}

TEST(SpectrumModels, AnUnlabelledSpectrumCostsOnlyItsOwnEntry) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870062");
  // Neither band nor FFT, and no start frequency: nothing to label the bands by.
  auto odd = make_instrument("740", "740062");
  odd->misbehave({sim::Misbehaviour::Kind::Garbage, "#S,CC;", -1, 3, 5, 2000, "#S,CC2;"});
  odd->misbehave({sim::Misbehaviour::Kind::Garbage, "#7,FR;", -1, 3, 5, 2000, "#7,FR,?;"});
  world.instruments["740062"] = odd;
  world.dialers["740062"] = std::make_unique<sim::TcpDialer>(odd, world.gw.ports().instruments);
  ASSERT_TRUE(world.wait_results({"870062", "740062"})) << world.gw.log("debug.log");

  Json reply = world.api("getSpectrumResults");
  EXPECT_EQ(reply.value("Status", ""), "ok") << reply.dump();
  EXPECT_TRUE(entry_of(reply, "870062").is_object()) << reply.dump();
  EXPECT_TRUE(entry_of(reply, "740062").is_null()) << reply.dump();
  EXPECT_TRUE(world.gw.log_shows("debug.log", "spectrum of 740062 not answered: Error getting 740 label offset"));
}

}  // namespace
}  // namespace quillon::e2e
