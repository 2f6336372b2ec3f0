#pragma once
// Status notifiers: the start-up texts reach every member of a list in order.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace quillon {

class NotifierInterface {
 public:
  virtual ~NotifierInterface() = default;
  // Shows the notifier's display, if it has one.
  virtual void showNotifier() {}
  virtual void addMessage(const std::string& m) = 0;
};

// Passes every call to each member, first to last. A failing member stops
// the pass and its error reaches the caller.
class NotifierList : public NotifierInterface {
 public:
  explicit NotifierList(std::vector<NotifierInterface*> members = {}) : notifiers(std::move(members)) {}
  void showNotifier() override;
  void addMessage(const std::string& m) override;

  const std::vector<NotifierInterface*> notifiers;
};

// Writes each text to standard output (or the given stream) on a line of its own.
class PrintNotifier : public NotifierInterface {
 public:
  PrintNotifier();
  explicit PrintNotifier(std::ostream& out) : out_(&out) {}
  void addMessage(const std::string& m) override;

 private:
  std::ostream* out_;
};

}  // namespace quillon
