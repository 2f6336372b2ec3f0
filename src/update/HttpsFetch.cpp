#include "update/HttpsFetch.h"

#include <curl/curl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace quillon {

namespace {

// Where the body goes: `start` once with the announced length before the
// first piece, then `take` for each piece; a text they return ends the
// transfer with that reason.
struct Sink {
  std::function<std::optional<std::string>(std::optional<std::uint64_t> announced)> start;
  std::function<std::optional<std::string>(const char* data, std::size_t n)> take;
};

// The announced body length, when the reply gave one.
std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

struct Transfer {
  CURL* curl = nullptr;
  Sink sink;
  bool started = false;
  std::size_t limit = 0;
  std::uint64_t received = 0;
  std::optional<std::string> refused;  // why the sink or the cap ended it
};

std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->received + n > t->limit) {
    t->refused = "the reply is larger than " + std::to_string(t->limit) + " bytes";
    return 0;  // makes libcurl end the transfer
  }
  if (!t->started) {
    t->started = true;
    if (t->sink.start && (t->refused = t->sink.start(announced_length(t->curl)))) return 0;
  }
  if ((t->refused = t->sink.take(data, n))) return 0;
  t->received += n;
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::uint64_t fetch(const std::string& url, const HttpsLimits& limits, const std::string& ca_file, Sink sink) {
  if (url.rfind("https://", 0) != 0) throw std::runtime_error("not an https address: " + url);
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw std::runtime_error("cannot create an HTTPS client");
  CURL* curl = handle.get();
  Transfer transfer{curl, std::move(sink), false, limits.max_bytes, 0, std::nullopt};
  char error[CURL_ERROR_SIZE] = {0};
  const long idle_seconds = std::max<long>(1, static_cast<long>((limits.idle.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idle_seconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_FILESIZE_EXCEEDED) transfer.refused = "the reply is larger than " + std::to_string(limits.max_bytes) + " bytes";
  if (transfer.refused) throw std::runtime_error("GET " + url + " failed: " + *transfer.refused);
  if (rc != CURLE_OK) {
    std::string reason = error[0] ? error : curl_easy_strerror(rc);
    throw std::runtime_error("GET " + url + " failed: " + reason);
  }
  // A cut body is never taken as whole.
  if (const auto length = announced_length(curl); length && *length != transfer.received) {
    throw std::runtime_error("GET " + url + " failed: the reply ended after " + std::to_string(transfer.received) +
                             " of " + std::to_string(*length) + " bytes");
  }
  return transfer.received;
}

std::string errno_text() { return std::generic_category().message(errno); }

}  // namespace

std::string https_get(const std::string& url, const HttpsLimits& limits, const std::string& ca_file) {
  std::string body;
  Sink sink;
  sink.take = [&](const char* data, std::size_t n) -> std::optional<std::string> {
    body.append(data, n);
    return std::nullopt;
  };
  fetch(url, limits, ca_file, std::move(sink));
  return body;
}

std::uint64_t https_save(const std::string& url, const HttpsLimits& limits, const std::string& ca_file, int fd) {
  Sink sink;
  sink.start = [fd](std::optional<std::uint64_t> announced) -> std::optional<std::string> {
    if (!announced) return std::nullopt;
    struct statvfs disk{};
    if (::fstatvfs(fd, &disk) != 0) return "cannot read the free disk space: " + errno_text();
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * (disk.f_frsize ? disk.f_frsize : 4096);
    if (*announced > free) {
      return "the reply of " + std::to_string(*announced) + " bytes does not fit in the " + std::to_string(free) +
             " bytes free";
    }
    return std::nullopt;
  };
  sink.take = [fd](const char* data, std::size_t n) -> std::optional<std::string> {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return "cannot write the download: " + errno_text();
      done += static_cast<std::size_t>(w);
    }
    return std::nullopt;
  };
  return fetch(url, limits, ca_file, std::move(sink));
}

}  // namespace quillon
