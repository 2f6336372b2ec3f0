#pragma once
// Common ground of the file actions: the automatic downloader they read
// through, the instrument lookup, the fresh folder tree, the checks that
// keep client names away from commands, paths and ZIP entries, and the
// guard that logs an escaping failure with the action's own text.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "autoFileDownload/autoDownloader.h"
#include "files/FolderParser.h"
#include "requestActions/DeviceAction.h"

namespace quillon {

class FileAction : public DeviceAction {
 public:
  FileAction(std::string_view className, std::shared_ptr<PartSizeChooser> dsc, std::shared_ptr<autoDownloader> dav,
             DeviceActionServices services);

  std::shared_ptr<autoDownloader> dav;

 protected:
  // The first connected instrument equal to `device`, or null.
  std::shared_ptr<Device> find_instrument(const Json& device) const;
  // Runs `body`; an escaping failure is logged as "<what> <error>" and passed on.
  void guarded(const char* what, const std::function<void()>& body) const;
};

// Reads the instrument's folder tree anew from its working folder; the
// tree becomes the cached tree of its serial.
FolderTree read_tree(connectionHelper& connection, LoggerClass* log = nullptr);
// The working folder's first cluster, from the working-disk query.
long long working_folder(connectionHelper& connection);

// An on-device path a client may name: "/" then plain names joined by "/",
// none empty, "." or "..", with no backslash, control character or
// command separator.
bool path_acceptable(std::string_view path);
// Whether the cached tree of `serial` holds the file; false for an
// unacceptable path or when no tree is cached.
bool on_instrument(const std::string& serial, const std::string& path);

// A parameter holding one text or a list of texts, as a list; throws
// requestException `message` for any other form.
std::vector<std::string> text_list(const Json& value, const std::string& message);
// The serial as the store keys it: a text as it is, a number in decimal.
std::string serial_text(const Json& device);
// The part of `path` behind its last "/".
std::string file_name_of(const std::string& path);

// A bound on the background work that requests start: at most `limit` at
// once; a request past it is refused.
class JobSlots {
 public:
  explicit JobSlots(int limit) : limit_(limit) {}
  // Runs `body` on a thread of its own when a slot is free.
  bool start(std::function<void()> body);
  // Checked before a reply turns into a file, so a refusal can still be told.
  bool full() const { return running_->load() >= limit_; }

 private:
  int limit_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// The longest list of names one request may carry.
inline constexpr std::size_t kMaxNamesPerRequest = 100000;

}  // namespace quillon
