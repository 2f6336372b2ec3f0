#pragma once
// Runs the process out of file descriptors for a while: the soft limit is
// lowered to a little above what is open now and the rest is filled, so the
// next accept (or open) fails with EMFILE. Everything is given back on release.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace quillon::test {

// While a test holds every descriptor, the undefined-behaviour sanitizer's
// dynamic-type check cannot read the object it checks (it needs a pipe for
// that) and reports a sound object as one of the wrong type; its
// suppressions are read only at that first report, when no descriptor is
// left to read them. Running out of descriptors is therefore tried where
// that check is not compiled in (the ThreadSanitizer build).
#ifdef QUILLON_TYPE_CHECK_NEEDS_DESCRIPTORS
inline constexpr bool kTypeCheckNeedsDescriptors = true;
#else
inline constexpr bool kTypeCheckNeedsDescriptors = false;
#endif
inline constexpr const char* kTypeCheckNeedsDescriptorsReason =
    "the sanitizer's dynamic-type check needs a descriptor; tried in the ThreadSanitizer build";

// Descriptors this process holds now.
inline std::size_t open_descriptor_count() {
  std::size_t open = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++open;
  }
  return open;
}

// Nothing may close a descriptor while the process runs out of them (the
// sanitizers' own checks need one): start it once every connection is gone.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(open_descriptor_count() + 32);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorExhaustion() { release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  bool exhausted() const {
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace quillon::test
