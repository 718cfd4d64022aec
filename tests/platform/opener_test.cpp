// The real opener: xdg-open started with the target as one argument, and a start that fails
// (no such program, an argument longer than the system takes) reported to the caller.
#include "kestrix/platform/opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "support/fake_tools.hpp"

namespace kestrix::platform {
namespace {

using kestrix::testing::FakeTools;

TEST(RealOpener, HandsTheTargetToXdgOpenAsOneArgument) {
  FakeTools tools{"xdg-open"};
  const std::string target = "mailto:a@b.example?subject=x%20y&body=\"$HOME\"; [x]";
  real_opener().open(target);
  ASSERT_TRUE(tools.wait_for_calls(1));
  EXPECT_EQ(tools.args_of("xdg-open"), std::vector<std::string>{target});
}

TEST(RealOpener, AStartThatFailsIsReported) {
  FakeTools tools{"xdg-open"};
  // One argument of 200 KiB is more than Linux passes to a program.
  EXPECT_THROW(real_opener().open("mailto:a@b.example?body=" + std::string(200 * 1024, 'x')), std::system_error);
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_THROW(real_opener().open("https://example.com/"), std::system_error);
  EXPECT_EQ(tools.calls(), "");
}

}  // namespace
}  // namespace kestrix::platform
