// The fake exchange as a program, for an offline run of the program:
//
//   fake_exchange [--port N] [--log FILE] [FOLDER]
//
// Serves the files under FOLDER at their relative paths (for example
// FOLDER/nsearchives/content/cm/BhavCopy_NSE_CM_0_0_0_20240708_F_0000.csv.zip), with the
// home pages and the /api cookie rule of the fake exchange. Prints its base address and the
// environment settings that point the program at it, then serves until interrupted. With
// --log, every request seen so far is written to FILE ("METHOD PATH" per line, oldest first)
// on SIGUSR1, and once more when it ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "support/fake_exchange.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string folder, log;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--log" && i + 1 < argc) {
      log = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: fake_exchange [--port N] [--log FILE] [FOLDER]\n");
      return 0;
    } else if (!a.empty() && a[0] != '-') {
      folder = a;
    } else {
      std::fprintf(stderr, "fake_exchange: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  // Block the stop signals before the server's threads start, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    kestrix::testing::FakeExchange fx(port);
    if (!folder.empty()) fx.serve_folder(folder);
    std::printf("%s\n", fx.base().c_str());
    std::printf("export KESTRIX_URL_NSE_WWW=%s\n", fx.nse_www().c_str());
    std::printf("export KESTRIX_URL_NSE_ARCHIVES=%s\n", fx.nse_archives().c_str());
    std::printf("export KESTRIX_URL_BSE_WWW=%s\n", fx.bse_www().c_str());
    std::printf("export KESTRIX_URL_BSE_API=%s\n", fx.bse_api().c_str());
    std::fflush(stdout);
    const auto write_log = [&] {
      if (log.empty()) return;
      std::ofstream out(log, std::ios::trunc);
      for (const auto& r : fx.requests()) out << r.method << ' ' << r.path << '\n';
    };
    for (int sig = 0; sig != SIGINT && sig != SIGTERM;) {
      sigwait(&stop, &sig);
      write_log();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_exchange: %s\n", e.what());
    return 1;
  }
  return 0;
}
