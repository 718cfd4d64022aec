// Child processes: argument vectors reach the program untouched, both streams are captured,
// input is fed, and failures to start are errors while a child's own failure is a status.
#include "kestrix/platform/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <system_error>
#include <vector>

namespace kestrix::platform {
namespace {

ProcessResult run(const std::vector<std::string>& argv, std::string_view input = {}) {
  return real_processes().run(argv, input);
}

TEST(Process, ArgumentsReachTheProgramWithoutAShell) {
  const std::vector<std::string> tricky = {"a b", "'q'", "$HOME", "x;echo hacked", "100%", "", "*"};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  const auto r = run(argv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[a b]\n['q']\n[$HOME]\n[x;echo hacked]\n[100%]\n[]\n[*]\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  const auto r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ASignalEndingTheChildGives128PlusItsNumber) {
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
}

TEST(Process, LargeInputAndOutputFlowAtOnceWithoutDeadlock) {
  // Far beyond a pipe's buffer in both directions: a runner that writes all input before
  // reading would hang here.
  std::string input;
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  const auto r = run({"/bin/sh", "-c", "cat; cat /dev/null >&2"}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, AChildThatIgnoresItsInputIsNoError) {
  // Writing to a child that has gone must neither kill this process (SIGPIPE) nor throw.
  const std::string input(4'000'000, 'x');
  const auto r = run({"/bin/sh", "-c", "exit 0"}, input);
  EXPECT_EQ(r.exit_code, 0);
  // And the next child still works normally.
  EXPECT_EQ(run({"/bin/sh", "-c", "cat"}, "again").out, "again");
}

TEST(Process, TheChildStartsWithSigpipeAtItsDefault) {
  // `yes` ends through SIGPIPE once `head` stops reading; a blocked or ignored SIGPIPE would
  // make it spin on EPIPE errors instead.
  const auto r = run({"/bin/sh", "-c", "yes | head -n 2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "y\ny\n");
}

TEST(Process, AProgramThatCannotBeStartedThrows) {
  EXPECT_THROW(run({"kestrix-no-such-program-here"}), std::system_error);
  EXPECT_THROW(run({"/nonexistent/dir/prog"}), std::system_error);
  EXPECT_THROW(run({}), std::system_error);
}

}  // namespace
}  // namespace kestrix::platform
