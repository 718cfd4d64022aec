// The information finding on other programs' MetaStock folders and entries that the exports keep
// as they are: never a warning, since nothing is wrong and nothing is to be done.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/exporters/metastock.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/query.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;
namespace metastock = exporters::metastock;

// For both export trees, gathers detail lines from two places in the store: the folder names noted
// as a JSON array under the tree's foreign key, and the kept entries in the "ms_kept:" rows of
// meta. All of them go into one INFO finding, or none is added.
void Exchange::check_foreign_metastock() {
  std::vector<std::string> lines;
  std::size_t folders = 0, entries = 0;
  for (const fs::path& tree : {p.export_dir("metastock"), p.watchlist_dir("MetaStock")}) {
    if (const auto noted = store->get_meta(metastock::foreign_key(tree))) {
      // Without exceptions, a damaged note just fails the array test and its folders are left out.
      const auto j = util::parse_json(*noted, false);
      if (j.is_array())
        for (const auto& name : j)
          if (name.is_string()) {
            ++folders;
            lines.push_back(fmt::format("Folder {}", metastock::printable(name.get<std::string>())));
          }
    }
    // The closing slash keeps out a sibling folder whose name merely starts with the tree's.
    const std::string prefix = "ms_kept:" + fs::weakly_canonical(tree).string() + "/";
    // In LIKE the underscore matches any character, and the rows of both trees come back, so the
    // exact prefix is tested below.
    store::Query q(con, "SELECT key, value FROM meta WHERE key LIKE 'ms_kept:%' ORDER BY key", "health check");
    while (q.step()) {
      const std::string key = q.text(0);
      if (!key.starts_with(prefix) || key.size() <= prefix.size()) continue;
      std::vector<std::string> names;
      // An entry with no symbol and no record bytes is shown by its number: fno 12 gives "F12".
      for (const auto& raw : metastock::kept_from_json(q.text(1)))
        names.push_back(raw.entry.sym.empty() && raw.master.empty() && raw.emaster.empty() && raw.xmaster.empty()
                            ? fmt::format("F{}", raw.entry.fno)
                            : metastock::shown_name(raw));
      if (names.empty()) continue;
      entries += names.size();
      lines.push_back(fmt::format("{}: {}", metastock::printable(key.substr(prefix.size())), util::join(names, ", ")));
    }
  }
  // Each count grows only along with a line, so past here at least one is above zero.
  if (lines.empty()) return;
  std::vector<std::string> what;
  if (folders > 0) what.push_back(fmt::format("{} folder{}", folders, folders == 1 ? "" : "s"));
  if (entries > 0) what.push_back(fmt::format("{} securit{}", entries, entries == 1 ? "y" : "ies"));
  add(INFO,
      fmt::format("MetaStock: {} of other programs {} kept as they are", util::join(what, " and "),
                  folders + entries == 1 ? "is" : "are"),
      util::join(lines, "\n"),
      "Nothing to do: the export leaves another program's folders, securities and files as they are.");
}

}  // namespace kestrix::health
