/*
 * Builds the web addresses on a base read from the environment at each call, and derives the run
 * mode from a RunFacts value, so a caller can pass made-up facts to get any mode.
 */
#include "kestrix/product.hpp"

#include "kestrix/platform/system.hpp"

// A packaging step may build with -DKESTRIX_FROZEN_BUILD=1 to mark its executable.
#ifndef KESTRIX_FROZEN_BUILD
#define KESTRIX_FROZEN_BUILD 0
#endif

namespace kestrix {

namespace {
std::string https_host() { return "https://" + std::string(WEBSITE_HOST); }
}  // namespace

std::string website() {
  // Taken as it stands: callers append paths that begin with a slash, so the value should not end
  // in one.
  if (auto base = platform::env_text("KESTRIX_URL_WEBSITE")) return *base;
  return https_host();
}

std::string update_url() { return website() + "/daybook/latest.json"; }

std::string news_url() { return website() + "/daybook/news.json"; }

std::string stats_url() {
  if (auto base = platform::env_text("KESTRIX_URL_WEBSITE")) return *base + "/daybook/count.php";
  return https_host() + "/daybook/count.php";
}

namespace packaging {

RunFacts RunFacts::real() {
  RunFacts f;
  f.exe = platform::self_exe();
  // An exact, case-sensitive match: a renamed executable or an unreadable path leaves this false.
  f.compiled_marker = f.exe.filename() == EXE_NAME;
  f.frozen_flag = KESTRIX_FROZEN_BUILD != 0;
  return f;
}

bool is_compiled_build(const RunFacts& facts) { return facts.compiled_marker; }

// Must agree with build_kind: true exactly when that returns something other than BUILD_PLAIN.
bool is_packaged(const RunFacts& facts) { return facts.frozen_flag || is_compiled_build(facts); }

std::filesystem::path exe_path(const RunFacts& facts) { return facts.exe; }

std::string_view build_kind(const RunFacts& facts) {
  if (is_compiled_build(facts)) return BUILD_NATIVE;
  if (facts.frozen_flag) return BUILD_FROZEN;
  return BUILD_PLAIN;
}

}  // namespace packaging
}  // namespace kestrix
