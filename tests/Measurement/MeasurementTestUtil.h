#pragma once
// Small helpers of the measurement tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Measurement/MeasurementGeneral.h"
#include "core/Constants.h"
#include "core/Logger.h"

namespace quillon::test {

// What the process logger appends to error.log from construction on.
class LogTail {
 public:
  LogTail() : path_(constants().basePath / "logs" / "error.log") {
    logger();  // make sure the files exist before we measure them
    start_ = size();
  }
  std::string appended() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return "";
    in.seekg(static_cast<std::streamoff>(start_));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::uintmax_t size() const {
    std::error_code ec;
    auto s = std::filesystem::file_size(path_, ec);
    return ec ? 0 : s;
  }
  std::filesystem::path path_;
  std::uintmax_t start_ = 0;
};

// The source tree: QUILLON_SOURCE_DIR, else worked out from this file's place.
inline std::filesystem::path source_dir() {
  if (const char* env = std::getenv("QUILLON_SOURCE_DIR"); env && *env) return env;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// A number as it reaches the parsers after single-precision storage.
inline double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// A setup with profile 1 set to filter A, detector F, peak filter C.
inline std::shared_ptr<MeasurementGeneral> setup_afc(std::int64_t leqIntegration = 0) {
  auto g = std::make_shared<MeasurementGeneral>();
  g->filters[1] = "A";
  g->detectors[1] = "F";
  g->peakfilters[1] = "C";
  g->LEQIntegration[1] = leqIntegration;
  return g;
}

}  // namespace quillon::test
