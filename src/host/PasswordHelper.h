#pragma once
// The one user password: kept as the SHA-256 hex digest of its UTF-8 bytes
// in the file "password" of the data folder. While that file is missing the
// installation's initial password is the right one.
#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

class PasswordHelper {
 public:
  // `defaultPassword`: the installation's initial password; without one only
  // a stored password can be right.
  PasswordHelper(std::filesystem::path passwordPath, std::optional<std::string> defaultPassword);
  virtual ~PasswordHelper() = default;

  // Throws std::filesystem::filesystem_error when a password file exists
  // but cannot be read.
  virtual bool isPasswordValid(const std::string& password) const;
  // At least 8 characters (code points) on one line (one final line feed is
  // allowed), with a decimal digit of any script, an ASCII lower-case and an
  // ASCII upper-case letter.
  bool isValidNewPassword(const std::string& password) const;
  // Replaces the file whole (mode 0600); on failure the old password stays.
  virtual void savePassword(const std::string& password);
  void resetPassword();

  const std::filesystem::path& passwordPath() const { return passwordPath_; }

 protected:
  std::filesystem::path passwordPath_;
  std::optional<std::string> defaultPassword_;
};

// Keeps the password in memory, never touches a file.
class FakePasswordHelper : public PasswordHelper {
 public:
  explicit FakePasswordHelper(std::string password);
  bool isPasswordValid(const std::string& password) const override;
  void savePassword(const std::string& password) override;

  std::string savedPassword;
};

}  // namespace quillon
