#include <gtest/gtest.h>

#include "JsonText.h"

using quillon::Json;

TEST(JsonText, FileFormIsIndentedByFour) {
  Json value = {{"a", 1}};
  EXPECT_EQ(quillon::to_file_text(value), "{\n    \"a\": 1\n}");
}
