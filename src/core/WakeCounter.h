#pragma once
// A descriptor a sleeping loop polls beside its others, so that it sleeps
// until there is something to do instead of waking every so often to look:
// `notify` makes it readable until the loop takes the wake-ups with `drain`.
namespace quillon {

class WakeCounter {
 public:
  WakeCounter();
  ~WakeCounter();
  WakeCounter(const WakeCounter&) = delete;
  WakeCounter& operator=(const WakeCounter&) = delete;

  // -1 when the kernel gave none: then nothing wakes the loop, which must
  // then still look by itself from time to time.
  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Safe in a signal handler.
  void notify() const noexcept;
  void drain() const noexcept;

 private:
  int fd_;
};

}  // namespace quillon
