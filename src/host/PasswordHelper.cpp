#include "host/PasswordHelper.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/AtomicFile.h"
#include "host/Sha256.h"
#include "host/UnicodeText.h"

namespace quillon {

PasswordHelper::PasswordHelper(std::filesystem::path passwordPath, std::optional<std::string> defaultPassword)
    : passwordPath_(std::move(passwordPath)), defaultPassword_(std::move(defaultPassword)) {}

bool PasswordHelper::isPasswordValid(const std::string& password) const {
  const std::string candidate = sha256_hex(password);
  std::error_code ec;
  const auto status = std::filesystem::status(passwordPath_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error("cannot read the password file", passwordPath_, ec);
  }
  if (std::filesystem::exists(status)) {
    auto unreadable = [&] {
      return std::filesystem::filesystem_error("cannot read the password file", passwordPath_,
                                               std::make_error_code(std::errc::io_error));
    };
    if (!std::filesystem::is_regular_file(status)) throw unreadable();
    std::ifstream in(passwordPath_, std::ios::binary);
    if (!in) throw unreadable();
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw unreadable();
    return constant_time_equal(content, candidate);
  }
  // Digests of both keep the time independent of where the texts differ.
  return defaultPassword_ && constant_time_equal(sha256_hex(*defaultPassword_), candidate);
}

bool PasswordHelper::isValidNewPassword(const std::string& password) const {
  auto text = unicode::decode_utf8(password);
  if (!text) return false;
  std::u32string_view line(*text);
  if (!line.empty() && line.back() == U'\n') line.remove_suffix(1);
  if (line.size() < 8) return false;
  bool digit = false, lower = false, upper = false;
  for (char32_t c : line) {
    if (c == U'\n') return false;
    digit = digit || unicode::is_unicode_decimal_digit(c);
    lower = lower || (c >= U'a' && c <= U'z');
    upper = upper || (c >= U'A' && c <= U'Z');
  }
  return digit && lower && upper;
}

void PasswordHelper::savePassword(const std::string& password) {
  write_file_atomically(passwordPath_, sha256_hex(password), 0600);
}

void PasswordHelper::resetPassword() {
  if (!defaultPassword_) throw std::runtime_error("No initial password is set for this installation");
  savePassword(*defaultPassword_);
}

FakePasswordHelper::FakePasswordHelper(std::string password)
    : PasswordHelper({}, password), savedPassword(std::move(password)) {}

bool FakePasswordHelper::isPasswordValid(const std::string& password) const {
  return password == savedPassword;
}

void FakePasswordHelper::savePassword(const std::string& password) { savedPassword = password; }

}  // namespace quillon
