// Entry of Corvantis Daybook.
#include "kestrix/product.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      fmt::print("{} {}\n", kestrix::APP_NAME, kestrix::VERSION);
      return 0;
    }
  }
  std::fputs("The window is not available yet.\n", stderr);
  return 0;
}
