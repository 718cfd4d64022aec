/*
 * Keeps each exchange's list of stocks in a JSON file and holds no copy in memory, so every call
 * reads the file afresh. One private reader serves all three operations and turns any failure into
 * an empty optional. Adding merges into a sorted set and rewrites the whole file; clearing
 * subtracts from what the file holds at that moment.
 */
#include "kestrix/store/rebuild_list.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::accuracy {

namespace {

// The list's elements in file order (texts only), or nothing when the file cannot be read or is
// not a JSON array of UTF-8 text.
std::optional<std::vector<std::string>> read_rebuild(const std::filesystem::path& path) {
  try {
    const std::string text = util::read_file(path);
    if (util::first_invalid_utf8(text) != std::string::npos) return std::nullopt;
    const auto j = util::parse_json(text);
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    // Elements that are not texts are skipped, so the next rewrite of the list drops them from the
    // file.
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::filesystem::path rebuild_file(const config::Settings& s) { return std::filesystem::path(s.data_dir) / "health"; }

std::filesystem::path rebuild_path(const config::Settings& s, std::string_view x) {
  return rebuild_file(s) / ("rebuild_" + std::string(x) + ".json");
}

std::set<std::string> pending_rebuild(const config::Settings& s, std::string_view x) {
  const auto items = read_rebuild(rebuild_path(s, x));
  if (!items) return {};
  return {items->begin(), items->end()};
}

void add_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& stocks) {
  if (stocks.empty()) return;
  std::set<std::string> list = pending_rebuild(s, x);
  if (list.contains("*")) return;
  const std::size_t before = list.size();
  list.insert(stocks.begin(), stocks.end());
  // Inserting can only grow the set, so an equal size means nothing new: {"A","B"} plus {"B"}
  // stays at 2, and neither folder nor file is touched.
  if (list.size() == before) return;
  util::make_folders(rebuild_file(s));
  util::write_file_atomic(rebuild_path(s, x), util::dump(nlohmann::ordered_json(list)));
}

void clear_rebuild(const config::Settings& s, std::string_view x, const std::set<std::string>& done) {
  const auto path = rebuild_path(s, x);
  nlohmann::ordered_json left = nlohmann::ordered_json::array();
  if (const auto items = read_rebuild(path)) {
    // Filters the file as it is now, keeping its order: ["A","B","C"] with done {"A","B"} leaves
    // ["C"], even if "C" came after the export's read.
    for (const auto& e : *items)
      if (!done.contains(e)) left.push_back(e);
  }
  try {
    if (left.empty()) {
      std::error_code ec;
      util::remove_path(path, ec);
    } else {
      util::write_file_atomic(path, util::dump(left));
    }
  } catch (const std::exception&) {
    // The list stays as it was; the next export reads it again.
  }
}

}  // namespace kestrix::accuracy
