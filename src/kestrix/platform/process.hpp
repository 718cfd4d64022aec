// Child processes started with an argument vector (never through a shell), their standard
// output and standard error captured as text.
//
// Components that start programs take a ProcessRunner& so that tests can hand in a fake that
// records the calls and answers like the program would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix::platform {

struct ProcessResult {
  // The child's exit status; 128 + the signal's number when a signal ended it.
  int exit_code = 0;
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Starts argv[0] (looked up on PATH when it holds no "/") with argv as its arguments and the
  // environment of this process, writes `input` to its standard input and closes it, captures
  // both output streams, and waits for the child to end, without a time limit. A child that
  // stops reading its input early is no error.
  // REQUIRES: argv is not empty.
  // Throws std::system_error when the program cannot be started (not found, not executable).
  virtual ProcessResult run(const std::vector<std::string>& argv, std::string_view input = {}) = 0;
};

// The real runner. Thread-safe: each call waits for its own child on the calling thread.
ProcessRunner& real_processes();

}  // namespace kestrix::platform
