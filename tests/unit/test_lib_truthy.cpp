/*
 * Pins down which JSON values is_empty_value counts as empty, first with a table of single values
 * and then with object members read through value() and a null default.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lib/truthy.h"

namespace tarvelo {
namespace {

TEST(Truthy, EmptyInTheLooseSense) {
  // Content counts by its presence, not its meaning: "0", "false" and an array holding only null
  // are not empty. NaN is not equal to zero, so it is not empty either.
  const std::vector<std::pair<json, bool>> table = {
      {json(), true},
      {json(nullptr), true},
      {json(false), true},
      {json(true), false},
      {json(0), true},
      {json(0u), true},
      {json(0.0), true},
      {json(-0.0), true},
      {json(1), false},
      {json(-1), false},
      {json(1u), false},
      {json(0.001), false},
      {json(std::numeric_limits<double>::quiet_NaN()), false},
      {json(""), true},
      {json(" "), false},
      {json("0"), false},
      {json("false"), false},
      {json::array(), true},
      {json::array({nullptr}), false},
      {json::object(), true},
      {json::object({{"a", nullptr}}), false},
      {json::binary({}), true},
      {json::binary({1}), false},
  };
  for (const auto& [v, empty] : table) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(is_empty_value(v), empty);
  }
}

TEST(Truthy, MissingMembersReadThroughValueAreEmpty) {
  json obj = json::parse(R"({"set": "x", "blank": ""})");
  EXPECT_FALSE(is_empty_value(obj.value("set", json())));
  EXPECT_TRUE(is_empty_value(obj.value("blank", json())));
  // The absent key yields the null default.
  EXPECT_TRUE(is_empty_value(obj.value("absent", json())));
}

}  // namespace
}  // namespace tarvelo
