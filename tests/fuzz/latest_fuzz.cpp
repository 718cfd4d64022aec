// The latest-version file on any text: parsed with the nesting limit, its addresses taken into
// a settings record, its version compared. No crash; only https addresses are taken.
#include <stdexcept>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/online/updater.hpp"

using kestrix::fuzz::check;
namespace updater = kestrix::updater;

// Parses the input with parse_latest, where a runtime_error counts as a refusal and ends the run.
// An accepted file must be an object; its addresses go into a default Settings, judged against a
// copy made beforehand, and the same object then goes through the version comparison.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json file;
  try {
    file = updater::parse_latest(kestrix::fuzz::text(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  check(file.is_object(), "a latest-version file that is no object");
  kestrix::config::Settings s;
  const kestrix::config::Settings before = s;
  const bool changed = updater::take_redirections(s, file);
  const std::string* now[] = {&s.nt8_url, &s.nt8_video_url, &s.news_url, &s.stats_url};
  const std::string* was[] = {&before.nt8_url, &before.nt8_video_url, &before.news_url, &before.stats_url};
  bool any = false;
  // Both arrays keep the same field order, so i pairs an address with its own old value. Unchanged
  // ones are skipped, so the defaults are not held to the https rule.
  for (std::size_t i = 0; i < 4; ++i) {
    if (*now[i] == *was[i]) continue;
    any = true;
    check(now[i]->starts_with("https://"), "an address that is not https taken");
  }
  check(changed == any, "a change not told, or told without one");
  // Builds the expected record from the old one plus the four addresses, so any other difference
  // in the saved JSON fails.
  check(s.to_json().dump() == [&] {
    kestrix::config::Settings expect = before;
    expect.nt8_url = s.nt8_url, expect.nt8_video_url = s.nt8_video_url;
    expect.news_url = s.news_url, expect.stats_url = s.stats_url;
    return expect.to_json().dump();
  }(), "a field other than the four addresses changed");
  if (const auto info = updater::newer_version(file, "1.3.24"))
    check(updater::version_key(info->version) > updater::version_key("1.3.24"), "an older version offered");
  return 0;
}
