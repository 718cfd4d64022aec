// Entry of Corvantis Daybook.
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "Corvantis Daybook 1.3.24\n";
      return 0;
    }
  }
  std::cerr << "The window is not available yet.\n";
  return 0;
}
