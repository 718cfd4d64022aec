// The latest-version file on any text: parsed with the nesting limit, its addresses taken into
// a settings record, its version compared. No crash; only https addresses are taken.
#include <stdexcept>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/config.hpp"
#include "kestrix/updater.hpp"

using kestrix::fuzz::check;
namespace updater = kestrix::updater;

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
  if (updater::take_redirections(s, file)) {
    for (const std::string* url : {&s.nt8_url, &s.nt8_video_url, &s.news_url, &s.stats_url})
      check(url->starts_with("https://"), "an address that is not https taken");
  } else {
    check(s.to_json() == before.to_json(), "the record changed without a redirection");
  }
  if (const auto info = updater::newer_version(file, "1.3.24"))
    check(updater::version_key(info->version) > updater::version_key("1.3.24"), "an older version offered");
  return 0;
}
