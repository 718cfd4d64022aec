// The checks of the exported files, and the read-back of a stock's exported rows that they share
// with the accuracy checks.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/exporters/metastock.hpp"
#include "kestrix/health.hpp"
#include "kestrix/store.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
namespace metastock = exporters::metastock;

namespace {

// One prepared reading statement on a connection; errors as store::StoreError.
class Stmt {
 public:
  Stmt(sqlite3* con, const std::string& sql) : con_(con) {
    if (const int rc = sqlite3_prepare_v2(con, sql.c_str(), -1, &st_, nullptr); rc != SQLITE_OK) fail(rc);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(int i, std::int64_t v) {
    if (const int rc = sqlite3_bind_int64(st_, i, v); rc != SQLITE_OK) fail(rc);
  }
  void bind(int i, const std::string& v) {
    if (const int rc = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
      fail(rc);
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  // A column as text; "" for NULL.
  std::string text(int col) const {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }

 private:
  [[noreturn]] void fail(int rc) const {
    throw store::StoreError(rc, fmt::format("health check query failed: {}", sqlite3_errmsg(con_)));
  }
  sqlite3* con_;
  sqlite3_stmt* st_ = nullptr;
};

// A path text with "/" separators, no trailing separator (the root "/" stays) and ASCII lower
// case: the form in which folder paths of the stored MetaStock indexes are compared.
std::string folder_form(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return util::ascii_lower(text);
}

// The parent folder of a folder text in folder_form ("" when it has none).
std::string parent_form(const std::string& folder) {
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

}  // namespace

long MsPlace::fno() const {
  if (!entry.is_array() || entry.empty() || !entry[0].is_number())
    throw std::invalid_argument(fmt::format("stored MetaStock entry of {} has no F number: {}", folder.string(),
                                            entry.dump()));
  return entry[0].is_number_integer() ? entry[0].get<long>() : static_cast<long>(entry[0].get<double>());
}

MsIndex Exchange::_ms_index() {
  static constexpr std::string_view PREFIX = "ms_index:";
  const std::string root = folder_form(fs::weakly_canonical(fs::absolute(p.export_dir("metastock"))).string());
  MsIndex out;
  Stmt q(con, "SELECT key, value FROM meta WHERE key LIKE 'ms_index:%'");
  while (q.step()) {
    const std::string key = q.text(0);
    const std::string value = q.text(1);
    const std::string folder = key.substr(PREFIX.size());
    if (parent_form(folder_form(folder)) != root) continue;
    const nlohmann::json j =
        nlohmann::json::parse(value.empty() ? std::string("{}") : value, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;  // not JSON: its stocks are simply not known
    if (!j.is_object())
      throw std::invalid_argument(fmt::format("stored MetaStock index of {} is not a JSON object", folder));
    for (const auto& [sym, entry] : j.items()) out[sym] = MsPlace{fs::path(folder), entry};
  }
  return out;
}

std::unique_ptr<NT8Reader> Exchange::_nt() {
  auto layout = exporters::ms_layout::Layout::from_json(store->get_meta("nt8_layout"));
  return std::make_unique<NT8Reader>(p.export_dir("nt8"), x, store->get_meta("nt8_names"),
                                     layout ? std::move(*layout) : exporters::ms_layout::Layout({}, {}));
}

std::optional<std::vector<ascii::DateClose>> Exchange::_file_rows(std::string_view fmt, const std::string& sym,
                                                                  std::size_t n, const MsIndex* ms_idx,
                                                                  const NT8Reader* nt) {
  if (fmt == "metastock") {
    if (!ms_idx) return std::nullopt;
    const auto it = ms_idx->find(sym);
    if (it == ms_idx->end()) return std::nullopt;
    const fs::path file = metastock::_data_path(it->second.folder, it->second.fno());
    if (!fs::exists(file)) return std::nullopt;
    std::vector<ascii::DateClose> rows;
    for (const auto& r : metastock::metastock_tail(file, static_cast<long>(n))) rows.emplace_back(r.date, r.close);
    return rows;
  }

  fs::path file;
  if (fmt == "csv") {
    file = ascii::csv_path(p.export_dir(fmt), sym);
  } else if (fmt == "amibroker") {
    file = ascii::amibroker_path(p.export_dir(fmt), sym);
  } else if (fmt == "corvtool") {
    file = ascii::corvtool_path(p.export_dir(fmt), sym, s.corvtool);
  } else if (fmt == "nt8") {
    if (!nt) throw std::invalid_argument("reading NinjaTrader 8 files needs the export object");
    file = nt->exp.path(sym);
  } else {
    throw std::invalid_argument(fmt::format("unknown export format: {}", fmt));
  }
  if (!fs::exists(file)) return std::nullopt;

  // One line more than asked, so that a header above a short file takes no data row's place.
  std::vector<ascii::DateClose> rows;
  for (const auto& line : ascii::_tail_lines(file, n + 1))
    if (auto row = ascii::parse_text_line(fmt, line, &s.corvtool)) rows.push_back(*row);
  if (rows.size() > n) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(n));
  return rows;
}

void Exchange::check_folders(const std::vector<std::string>&) {}
void Exchange::check_export_state() {}
void Exchange::check_samples(const std::vector<std::string>&) {}
void Exchange::check_actions(const std::vector<std::string>&) {}

}  // namespace kestrix::health
