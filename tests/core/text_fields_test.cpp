// Splitting of comma-separated reply and setting texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextFields.h"

namespace quillon {
namespace {

// Every field between separators, empty ones and the ends included, the
// same whether taken as copies or as views.
TEST(TextFields, FieldsTable) {
  struct Case {
    std::string text;
    char sep;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"a,,b", ',', {"a", "", "b"}},
      {",a,", ',', {"", "a", ""}},
      {",", ',', {"", ""}},
      {"M3,S1,Xa1", ',', {"M3", "S1", "Xa1"}},
      {"a;b,c", ';', {"a", "b,c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_fields(c.text, c.sep), c.fields) << c.text;
    const auto views = split_field_views(c.text, c.sep);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.fields) << c.text;
  }
}

}  // namespace
}  // namespace quillon
