#pragma once
// Protocol object of the RZ870 (and, through RZ875, its successor): FFT
// spectra, minute-unit rolling times and setups written as named files.
#include <map>
#include <string>

#include "Device/protocol/connectionHelper.h"

namespace quillon {

class RZ870ConnectionHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;

  // FFT band code -> band width in Hz, FFT lines code -> number of lines.
  static const std::map<char, long long>& fft_band_table();
  static const std::map<char, long long>& fft_lines_table();

 protected:
  std::vector<long long> get_rolling_times_impl() override;
  std::string getValues_impl() override;
  bool isSpectrumFFT_impl() override;
  double getFFTSeparation_impl() override;
  bool isInVibrationsMode_impl() override;
  // Stores the setup as NAME.RZS on the setup disk.
  void writeSetup_impl(const std::string& setupBytes, bool overwrite) override;

 private:
  // Command and setup bytes in one write, then the reply; a failed write or
  // read fails the setup write, so the caller learns of it.
  void upload(const std::string& setupBytes, const std::string& setupCommand);
};

}  // namespace quillon
