#pragma once
// The status window's notifier: keeps the status messages in the order they
// came (the newest `kMaxMessages`) and shows them in a small read-only window
// where the platform has one (Windows); macOS reads the text for its own dialog.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Notifier.h"
#include "desktop/DesktopFacilities.h"

namespace quillon {

class StatusWidget : public NotifierInterface {
 public:
  static constexpr std::size_t kMaxMessages = 1000;

  // Without a window layer (Linux, macOS) `showNotifier` shows nothing.
  explicit StatusWidget(std::string system = "", StatusWindowShower window = nullptr);

  void addMessage(const std::string& m) override;
  // The text to show: the messages, one per line, or the text for none.
  std::string get_status_text() const;
  // Opens one more window on a thread of its own and returns at once.
  void showNotifier() override { run(); }
  void run();
  std::vector<std::string> messages() const;

 private:
  static void show_window(const StatusWindowShower& window, const std::string& text);

  const std::string system_;
  const StatusWindowShower window_;
  mutable std::mutex mutex_;  // guards messages_
  std::deque<std::string> messages_;
};

}  // namespace quillon
