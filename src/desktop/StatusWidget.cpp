#include "desktop/StatusWidget.h"

#include <thread>

#include "core/BuildParams.h"

namespace quillon {

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

StatusWidget::StatusWidget(std::string system, StatusWindowShower window)
    : system_(system.empty() ? running_system_name() : std::move(system)), window_(std::move(window)) {}

void StatusWidget::addMessage(const std::string& m) {
  std::lock_guard lock(mutex_);
  messages_.push_back(m);
  // The status of a long run stays readable and bounded: the oldest go first.
  while (messages_.size() > kMaxMessages) messages_.pop_front();
}

std::vector<std::string> StatusWidget::messages() const {
  std::lock_guard lock(mutex_);
  return {messages_.begin(), messages_.end()};
}

std::string StatusWidget::get_status_text() const {
  const auto lines = messages();
  if (lines.empty()) return "Quillon is running\nNo status messages available.";
  return joined(lines);
}

void StatusWidget::run() {
  if (system_ == "darwin" || !window_) return;
  // The thread owns what it shows: a snapshot (later messages show in the
  // next window) and its own copy of the window layer.
  std::thread([window = window_, text = joined(messages())] { show_window(window, text); }).detach();
}

void StatusWidget::show_window(const StatusWindowShower& window, const std::string& text) {
  try {
    window(text);
  } catch (...) {
    // No display: this window does not open; the service goes on.
  }
}

}  // namespace quillon
