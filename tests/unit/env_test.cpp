#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorva::platform {
namespace {

constexpr const char* kName = "ZORVA_ENV_TEST_VALUE";

// A home folder or a search path must be text to be used as one; a path the
// updater checks on disk need not be.
TEST(Env, TextIsTheValidUtf8ValueAndValueIsAnyBytes) {
  struct Case {
    const char* set;  // nullptr: unset
    std::optional<std::string> text;
    std::optional<std::string> value;
  } cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"", "", ""},
      {"/home/ana", "/home/ana", "/home/ana"},
      {"/home/\xC3\xA1ngel", "/home/\xC3\xA1ngel", "/home/\xC3\xA1ngel"},
      {"/home/\xE1ngel", std::nullopt, "/home/\xE1ngel"},
  };
  for (const Case& c : cases) {
    if (c.set) {
      ASSERT_EQ(::setenv(kName, c.set, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kName), 0);
    }
    EXPECT_EQ(env_text(kName), c.text) << (c.set ? c.set : "(unset)");
    EXPECT_EQ(env_value(kName), c.value) << (c.set ? c.set : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace zorva::platform
