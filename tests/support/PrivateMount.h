#pragma once
// A file seen in place of another by one piece of test code only: a thread
// of its own in a private mount namespace where `source` is bind-mounted
// over `target`. The host's file is never changed; the namespace ends with
// the thread. Threads started by the body inherit the namespace.
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quillon::test {

// The certificate bundle OpenSSL reads as the system's authorities.
inline std::filesystem::path system_ca_bundle() {
  std::error_code ec;
  auto file = std::filesystem::canonical(X509_get_default_cert_file(), ec);
  return ec ? std::filesystem::path(X509_get_default_cert_file()) : file;
}

// Runs `body` there and waits for it. "" when it ran, else why the namespace
// could not be made (not root, no mount rights): the caller skips then.
inline std::string run_with_bind_mount(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here reaches the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("no bind mount over ") + target.string() + ": " + std::strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

// Runs `body` in a private mount namespace where a tmpfs of `bytes` is
// mounted on the folder `at` (a small disk). "" when it ran, else why not.
inline std::string run_with_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                       const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure = std::string("no tmpfs on ") + at.string() + ": " + std::strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return failure;
}

}  // namespace quillon::test
