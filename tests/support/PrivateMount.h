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

// Runs `body` on a thread of its own in a private mount namespace, after
// `mountThere` (which returns why it failed, or "") has mounted what the body
// needs. "" when the body ran, else why the namespace could not be made (not
// root, no mount rights): the caller skips then.
inline std::string run_in_private_mounts(const std::function<std::string()>& mountThere,
                                         const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here reaches the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("no private mounts: ") + std::strerror(errno);
      return;
    }
    failure = mountThere();
    if (failure.empty()) body();
  });
  worker.join();
  return failure;
}

// Runs `body` there with `source` bind-mounted over `target`.
inline std::string run_with_bind_mount(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const std::function<void()>& body) {
  return run_in_private_mounts(
      [&]() -> std::string {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return "";
        return std::string("no bind mount over ") + target.string() + ": " + std::strerror(errno);
      },
      body);
}

// Runs `body` in a private mount namespace where a tmpfs of `bytes` is
// mounted on the folder `at` (a small disk). "" when it ran, else why not.
inline std::string run_with_small_disk(const std::filesystem::path& at, std::size_t bytes,
                                       const std::function<void()>& body) {
  const std::string options = "size=" + std::to_string(bytes);
  return run_in_private_mounts(
      [&]() -> std::string {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) return "";
        return std::string("no tmpfs on ") + at.string() + ": " + std::strerror(errno);
      },
      body);
}

}  // namespace quillon::test
