// MetaStock folders that a read-only drive or this user's permissions refuse, in the stock tree,
// a watchlist tree and the index tree: each is an error naming the folder and the system's
// reason, its stocks count as files not written (the export's status 1), no other program is
// said to hold them, the other formats are updated, and the next export writes them whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrix/exporters/metastock.hpp"
#include "export/export_run_fixture.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::testing {
namespace {

using namespace export_runs;
namespace metastock = exporters::metastock;

// While it lives, the MetaStock writers find every folder at or below one of `roots` on a
// read-only drive: the in-use probe's rename is refused with EROFS, as the system refuses it.
class ReadOnlyMetaStock : public FaultDisk {
 public:
  explicit ReadOnlyMetaStock(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

  // The probe renames a folder without replacing anything.
  int rename(const fs::path& from, const fs::path& to, unsigned flags = 0) override {
    if ((flags & RENAME_NOREPLACE) != 0)
      for (const auto& root : roots_)
        if (from == root || from.string().starts_with(root.string() + "/")) return errno = EROFS, -1;
    return FaultDisk::rename(from, to, flags);
  }

 private:
  std::vector<fs::path> roots_;
};

class ExportRefusedTest : public ExportRunTest {
 protected:
  void save_indices(pipeline::Runner& r, std::size_t days) {
    std::vector<store::IndexRow> rows;
    for (std::size_t n = 0; n < days; ++n)
      for (const char* name : {"NIFTY 50", "NIFTY BANK"})
        rows.push_back({name, DAYS[n], 99, 101, 98, 100 + static_cast<double>(n), 1000});
    r.store->save_index_rows(rows);
  }
};

TEST_F(ExportRefusedTest, ReadOnlyMetaStockFoldersAreErrorsAndTheirStocksNotWritten) {
  struct Case {
    const char* what;
    std::function<fs::path(const pipeline::Runner&)> folder;  // the read-only one
    std::string named;                                        // as the error line names it
    int stocks;                                               // not written there
  };
  const Case cases[] = {
      {"stock tree", [](const pipeline::Runner& r) { return r.p.export_dir("metastock"); }, "01_S-S", 4},
      {"watchlist tree", [](const pipeline::Runner& r) { return r.p.watchlist_dir("MetaStock") / "WL_NIFTY50"; },
       "exports/NSE/Watchlists/MetaStock/WL_NIFTY50", 2},
      {"index tree", [](const pipeline::Runner& r) { return r.p.index_dir("metastock"); },
       "exports/NSE/Indices/MetaStock", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto r = first_runs(4);
    r->store->save_watchlist("NIFTY50", {stock(1), stock(2)});
    save_indices(*r, 12);
    r->export_(false);
    save_day(*r, 12, 4);
    save_indices(*r, 13);
    const Files before = exported(*r);
    {
      const ReadOnlyMetaStock read_only({c.folder(*r)});
      LogLines log;
      const auto result = r->export_(false);
      EXPECT_EQ(result.value("not_written", 0), c.stocks);  // the status 1 of the run
      EXPECT_EQ(result["locked"], Record::array());         // no other program is named
      const std::string warnings = result["warnings"].dump();
      EXPECT_EQ(warnings.find("in use by another program"), std::string::npos) << warnings;
      EXPECT_TRUE(logged(log, "ERROR NSE: MetaStock folder(s) " + c.named +
                                  " could not be written (Read-only file system); they are written on the next run"));
      EXPECT_EQ(r->store->get_meta("export_inputs"), "");
    }
    // The refused folder is as it was; the other formats have the new day.
    const Files after = exported(*r);
    const std::string refused = fs::relative(c.folder(*r), r->p.export_root()).string() + "/";
    for (const auto& [path, bytes] : before)
      if (path.starts_with(refused)) {
        EXPECT_EQ(after.at(path), bytes) << path;
      }
    EXPECT_EQ(ascii::file_end(ascii::csv_path(r->p.export_dir("csv"), stock(1)), "csv", nullptr, 1).dates,
              std::vector<std::int64_t>{DAYS[12]});

    LogLines log;
    const auto result = r->export_(false);
    EXPECT_FALSE(result.contains("not_written"));
    EXPECT_TRUE(log.with("ERROR").empty());
    EXPECT_EQ(exported(*r), fresh_export(r));
  }
}

}  // namespace
}  // namespace kestrix::testing
