#pragma once
// The platform's openers behind the tray front-ends: a web address in the
// default browser, a folder in the file manager. Headless builds open nothing.
#include <memory>
#include <string>

namespace quillon {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual void open_url(const std::string& address) = 0;
  // A failure of the platform's open reaches the caller where the platform reports one.
  virtual void open_folder(const std::string& path) = 0;
};

// Opens nothing: Linux builds, the unit included.
class HeadlessShell : public DesktopShell {
 public:
  void open_url(const std::string&) override {}
  void open_folder(const std::string&) override {}
};

// The shell of the running system (thin platform layer on Windows and macOS).
std::shared_ptr<DesktopShell> system_shell(const std::string& system);

}  // namespace quillon
