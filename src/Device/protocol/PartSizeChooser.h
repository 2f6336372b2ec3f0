#pragma once
// The part-size chooser of file transfers, as the device layer sees it: a
// request marks an instrument's interactive use, transfers ask their part size.
// The real chooser lives in a higher layer; StandInPartSizeChooser answers
// with the large size until it is wired.
#include <cstddef>
#include <string>

namespace quillon {

class PartSizeChooser {
 public:
  virtual ~PartSizeChooser() = default;
  // Notes the current time as the instrument's last interactive access.
  virtual void updateReadTime(const std::string& serial) = 0;
  // Bytes per file part for this instrument's transfers.
  virtual int getStepSize(const std::string& serial) = 0;
  // The size of the next part a transfer reads, which may hold the link for
  // `seconds`: the step size, or less where the chooser sizes parts to the link.
  virtual int partSize(const std::string& serial, double /*seconds*/) { return getStepSize(serial); }
  // What one part of this instrument's transfer moved and how long its
  // exchange held the link, so later parts can be sized to the link.
  virtual void notePartRead(const std::string& /*serial*/, std::size_t /*bytes*/, double /*seconds*/) {}
  // The instrument has gone: what was noted of it goes too.
  virtual void forget(const std::string& /*serial*/) {}
};

// STAND-IN until the part-size chooser is wired: always the large part.
class StandInPartSizeChooser : public PartSizeChooser {
 public:
  void updateReadTime(const std::string&) override {}
  int getStepSize(const std::string&) override { return 131072; }
};

}  // namespace quillon
