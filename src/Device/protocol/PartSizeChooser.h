#pragma once
// The part-size chooser of file transfers, as the device layer sees it: a
// request marks an instrument's interactive use, transfers ask their part size.
// The real chooser lives in a higher layer; StandInPartSizeChooser answers
// with the large size until it is wired.
#include <string>

namespace quillon {

class PartSizeChooser {
 public:
  virtual ~PartSizeChooser() = default;
  // Notes the current time as the instrument's last interactive access.
  virtual void updateReadTime(const std::string& serial) = 0;
  // Bytes per file part for this instrument's transfers.
  virtual int getStepSize(const std::string& serial) = 0;
};

// STAND-IN until the part-size chooser is wired: always the large part.
class StandInPartSizeChooser : public PartSizeChooser {
 public:
  void updateReadTime(const std::string&) override {}
  int getStepSize(const std::string&) override { return 131072; }
};

}  // namespace quillon
