// The health report's finding on the files of an exchange that the user can reach and its runs
// read: something that is no file in the place of one is named with what to do.
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/rebuild_list.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;

namespace {

struct Input {
  fs::path path;
  std::string_view what;  // the file as the user knows it
  std::string_view left;  // what a run does without it
  std::string_view fix;
};

}  // namespace

void Exchange::check_inputs() {
  const Input inputs[] = {
      {p.manual_actions_path, "Manual corporate-action file",
       "No update opens it, and no manual corporate action is applied to the exported files.",
       "Remove it (or move it away); the next update makes a new manual file for your corrections."},
      {crossfix::path(s, x), "File of the splits and bonuses confirmed by the other exchange",
       "No update opens it, and those splits and bonuses are not applied.",
       "Remove it; the next update writes the file again."},
      {accuracy::rebuild_path(s, x), "List of stocks to write again",
       "The stocks that the rebuild check finds different cannot be listed there, so Re-export only does not "
       "write them again.",
       "Remove it, then run Health status again."},
      {p.review_dir / pipeline::TOKEN_FILE, "Export token",
       "The export cannot note there that it ended cleanly, so each one reads the end of every file first.",
       "Remove it; the next export writes it again."},
  };
  for (const Input& in : inputs)
    if (const auto refused = util::not_a_file(in.path))
      add(WARN, fmt::format("{} {}: {}", in.what, pipeline::shown_path(in.path, s), refused->message()),
          std::string("It is left as it is. ") + std::string(in.left), std::string(in.fix));
}

}  // namespace kestrix::health
