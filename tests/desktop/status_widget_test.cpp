// The status window's message store and its window threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "desktop/StatusWidget.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// A window layer that records the text of every window it was asked to open.
struct RecordingWindows {
  // The returned function refers to this object, so the recorder must outlive the windows. It is
  // called on window threads, hence the lock.
  StatusWindowShower shower() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      shown.push_back(text);
      changed.notify_all();
    };
  }
  // Returns as soon as enough windows were recorded, and false only after the full 10 s. A test
  // that expects false therefore always takes that long.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return shown.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown;
};

TEST(StatusWidget, TextWithoutMessages) {
  StatusWidget widget("linux");
  EXPECT_EQ(widget.get_status_text(), "Quillon is running\nNo status messages available.");
}

TEST(StatusWidget, KeepsMessagesInOrderOneLineEach) {
  StatusWidget widget("linux");
  for (const char* m : {"a", "b", "c"}) widget.addMessage(m);
  EXPECT_EQ(widget.get_status_text(), "a\nb\nc");
}

// Five messages more than the bound push out m0 to m4, so m5 is the oldest one left.
TEST(StatusWidget, KeepsTheNewestWithinItsBound) {
  StatusWidget widget("linux");
  for (std::size_t i = 0; i < StatusWidget::kMaxMessages + 5; ++i) widget.addMessage("m" + std::to_string(i));
  const auto messages = widget.messages();
  ASSERT_EQ(messages.size(), StatusWidget::kMaxMessages);
  EXPECT_EQ(messages.front(), "m5");
  EXPECT_EQ(messages.back(), "m" + std::to_string(StatusWidget::kMaxMessages + 4));
}

TEST(StatusWidget, EachWindowShowsTheMessagesAsTheyStoodWhenItOpened) {
  RecordingWindows windows;
  StatusWidget widget("windows", windows.shower());
  widget.showNotifier();
  // Waiting here fixes the order: with both windows opening at once, either thread could record
  // first and shown[0] might be the later text.
  ASSERT_TRUE(windows.wait_for(1));
  widget.addMessage("Quillon is starting...");
  widget.addMessage("Quillon is ready!");
  widget.showNotifier();
  ASSERT_TRUE(windows.wait_for(2));
  std::lock_guard lock(windows.mutex);
  EXPECT_EQ(windows.shown[0], "") << "an empty window does not show the text for no messages";
  EXPECT_EQ(windows.shown[1], "Quillon is starting...\nQuillon is ready!");
}

TEST(StatusWidget, NoWindowOnMacOrWithoutAWindowLayer) {
  RecordingWindows windows;
  StatusWidget mac("darwin", windows.shower());
  mac.addMessage("x");
  mac.showNotifier();
  StatusWidget linux_widget("linux");
  linux_widget.showNotifier();
  // One wait covers both widgets: the mac one has a shower it must not use, and the Linux one has
  // none, so its call must simply do nothing.
  EXPECT_FALSE(windows.wait_for(1));
  EXPECT_EQ(mac.get_status_text(), "x");
}

// The shower throws on the window's own thread, where an exception that got out would end the
// whole process. The promise is set first, so the test knows that the failing call was made.
TEST(StatusWidget, AWindowThatCannotOpenLeavesTheWidgetWorking) {
  std::promise<void> tried;
  StatusWidget widget("windows", [&](const std::string&) {
    tried.set_value();
    throw std::runtime_error("no display");
  });
  widget.showNotifier();
  EXPECT_EQ(tried.get_future().wait_for(10s), std::future_status::ready);
  widget.addMessage("still here");
  EXPECT_EQ(widget.get_status_text(), "still here");
}

}  // namespace
}  // namespace quillon::test
