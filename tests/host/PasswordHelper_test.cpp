#include "host/PasswordHelper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kInitial = "Initial1pw";
// SHA-256 of "Secret12".
constexpr const char* kSecret12Digest = "8a978b5ce5f0b6b8f3dd4a4579eb45e24f090f99d55adfb15e39ed76ac2c2a52";

// The members depend on each other in this order: file_ is built from dir_ and helper_ from file_.
// The password file itself does not exist until a test saves or writes it.
class PasswordStore : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_ / "password";
  PasswordHelper helper_{file_, std::string(kInitial)};
};

TEST_F(PasswordStore, WithoutAFileOnlyTheInitialPasswordIsRight) {
  EXPECT_TRUE(helper_.isPasswordValid(kInitial));
  // The comparison is exact: case, a trailing line feed, a leading blank and a missing last
  // character each make the candidate wrong.
  for (const char* wrong : {"", "initial1pw", "Initial1pw\n", " Initial1pw", "Initial1p"}) {
    EXPECT_FALSE(helper_.isPasswordValid(wrong)) << wrong;
  }
  EXPECT_FALSE(fs::exists(file_));
}

TEST(PasswordStoreNoInitial, WithoutInitialPasswordNothingIsRightUntilOneIsSaved) {
  TempDir dir;
  PasswordHelper helper(dir / "password", std::nullopt);
  for (const char* candidate : {"", "Initial1pw", "admin"}) EXPECT_FALSE(helper.isPasswordValid(candidate));
  // There is nothing to go back to without an initial password, so a reset is an error, while
  // saving a first password still works.
  EXPECT_THROW(helper.resetPassword(), std::runtime_error);
  helper.savePassword("Chosen77x");
  EXPECT_TRUE(helper.isPasswordValid("Chosen77x"));
}

TEST_F(PasswordStore, SavedFileIsTheBareLowerCaseDigest) {
  helper_.savePassword("Secret12");
  const std::string content = read_file(file_);
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(helper_.isPasswordValid("Secret12"));
  EXPECT_FALSE(helper_.isPasswordValid(kInitial));
  EXPECT_FALSE(helper_.isPasswordValid(content));  // the digest itself is no password
  // Readable and writable by the owner alone, that is mode 0600.
  EXPECT_EQ((fs::status(file_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // Saving the same password again gives the same text, so nothing random goes into the stored
  // digest.
  helper_.savePassword("Secret12");
  EXPECT_EQ(read_file(file_), content);
  helper_.resetPassword();
  EXPECT_TRUE(helper_.isPasswordValid(kInitial));
  EXPECT_FALSE(helper_.isPasswordValid("Secret12"));
}

TEST_F(PasswordStore, ExistingUnitsFileKeepsWorking) {
  // Written by hand and not by savePassword, which pins the file format: a change of digest or
  // layout would make passwords already stored on units stop working.
  write_file(file_, kSecret12Digest);
  EXPECT_TRUE(helper_.isPasswordValid("Secret12"));
  EXPECT_FALSE(helper_.isPasswordValid(kInitial));
}

TEST_F(PasswordStore, DamagedFilesMatchNoCandidate) {
  const std::string digest = kSecret12Digest;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The content is compared as it stands, with no trimming or change of case, so a line feed added
  // by a text editor is enough to make it match nothing.
  for (const std::string& content : {digest + "\n", upper, std::string(), " " + digest, digest.substr(0, 63)}) {
    write_file(file_, content);
    EXPECT_FALSE(helper_.isPasswordValid("Secret12")) << "[" << content << "]";
    // The initial password stays refused as well. A file that exists, even an empty one, turns the
    // fallback off.
    EXPECT_FALSE(helper_.isPasswordValid(kInitial));
  }
}

TEST_F(PasswordStore, UnreadableFileIsAnErrorNotAWrongPassword) {
  // A directory in place of the file makes the read fail even for root, which a permission change
  // would not do.
  fs::create_directory(file_);
  EXPECT_THROW(helper_.isPasswordValid(kInitial), fs::filesystem_error);
}

TEST_F(PasswordStore, SaveThatFailsHalfWayLeavesTheOldPassword) {
  helper_.savePassword("Secret12");
  // A file size limit below 64 bytes makes the write stop part way through.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Just the soft limit is lowered, because an unprivileged process cannot raise its hard limit
  // again. With SIGXFSZ ignored, a write past 20 bytes returns an error instead of killing the
  // test, and 64 are needed. The limit holds for the whole process, so it is lifted before
  // anything else is written.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(helper_.savePassword("Other999x"), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(helper_.isPasswordValid("Secret12"));
  EXPECT_FALSE(helper_.isPasswordValid("Other999x"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"password"});  // no temporary file stays behind
}

TEST_F(PasswordStore, SaveIntoMissingFolderFailsAndStoresNothing) {
  // The missing parent folder is not created. As no file comes into being, the initial password
  // stays valid.
  PasswordHelper nowhere(dir_ / "missing" / "password", std::string(kInitial));
  EXPECT_THROW(nowhere.savePassword("Secret12"), std::system_error);
  EXPECT_TRUE(nowhere.isPasswordValid(kInitial));
}

using test::case_name;

struct RuleCase {
  const char* label;
  std::string password;
  bool valid;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

class PasswordRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PasswordRule, Decides) {
  // The rule needs neither a file nor an initial password, so a path that does not exist will do.
  PasswordHelper helper("/nonexistent/password", std::nullopt);
  EXPECT_EQ(helper.isValidNewPassword(GetParam().password), GetParam().valid) << GetParam().label;
}

// Length counts code points: "Ab1" and four accented letters are 11 bytes but 7 characters, and a
// fifth letter makes the 8 required. One final line feed is tolerated but not counted, so
// "Abcdef1\n" is too short. Upper and lower case must come from ASCII letters, whereas decimal
// digits of other scripts are accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordRule,
    ::testing::Values(RuleCase{"seven", "Abcdef1", false}, RuleCase{"eight", "Abcdef12", true},
                      RuleCase{"eighth is a blank", "Abcdef1 ", true}, RuleCase{"eighth is a symbol", "Abc#ef1!", true},
                      RuleCase{"long", "Abcdefghijklmnopqrstuvwxyz0123456789", true},
                      RuleCase{"no digit", "Abcdefgh", false}, RuleCase{"no lower", "ABCDEF12", false},
                      RuleCase{"no upper", "abcdef12", false}, RuleCase{"empty", "", false},
                      RuleCase{"accented lower does not count", "ABCDEF1\u00e9\u00e9", false},
                      RuleCase{"accented upper does not count", "abcdef1\u00c9\u00c9", false},
                      RuleCase{"Arabic-Indic digit counts", "Abcdefg\u0663", true},
                      RuleCase{"fullwidth digit counts", "Abcdefg\uff11", true},
                      RuleCase{"superscript two is no digit", "Abcdefg\u00b2", false},
                      RuleCase{"code points, not bytes", "Ab1\u00e9\u00e9\u00e9\u00e9", false},
                      RuleCase{"eight code points with multibyte", "Ab1\u00e9\u00e9\u00e9\u00e9\u00e9", true},
                      RuleCase{"one final line feed", "Abcdef12\n", true},
                      RuleCase{"final line feed does not count", "Abcdef1\n", false},
                      RuleCase{"two final line feeds", "Abcdef12\n\n", false},
                      RuleCase{"line feed inside", "Abcd\nef12", false},
                      RuleCase{"leading line feed", "\nAbcdef12", false},
                      RuleCase{"carriage return is a character", "Abcdef1\r", true},
                      RuleCase{"digit only after the line feed", "Abcdefgh\n1", false},
                      RuleCase{"invalid UTF-8", std::string("Abcdef12\xff"), false}),
    [](const auto& info) { return case_name(info.param.label); });

TEST(FakePasswordHelper, KeepsThePasswordInMemory) {
  TempDir dir;
  FakePasswordHelper fake("Start123x");
  EXPECT_TRUE(fake.isPasswordValid("Start123x"));
  EXPECT_FALSE(fake.isPasswordValid("start123x"));
  fake.savePassword("Next4567y");
  EXPECT_TRUE(fake.isPasswordValid("Next4567y"));
  EXPECT_FALSE(fake.isPasswordValid("Start123x"));
  // Goes back to the password given to the constructor, not to the one saved before.
  fake.resetPassword();
  EXPECT_TRUE(fake.isPasswordValid("Start123x"));
  EXPECT_TRUE(fake.isValidNewPassword("Abcdef12"));
}

}  // namespace
}  // namespace quillon
