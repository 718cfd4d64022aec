// Linked into every test program, so that a test run by hand under ThreadSanitizer (outside CTest,
// which also names tests/tsan.supp) is quiet about two races outside this program's code:
// - glibc's tzset, which libzip reaches through mktime on every pool thread that unzips a daily
//   file, guards its state with an internal lock that ThreadSanitizer cannot see;
// - the test HTTP server library races inside itself between its worker threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:libcpp-httplib.so\n";
}
