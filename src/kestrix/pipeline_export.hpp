// The working values of one export and the texts that decide whether an export has work to do.
//
// An export (Runner::export_) runs in stages on the run's own thread; each stage reads the
// values the earlier ones left in one ExportRun and adds its own. The record lives for one
// call of export_ and is neither copied nor moved: the NinjaTrader 8 export refers to its
// layout `nl`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/config.hpp"
#include "kestrix/corpactions.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/layout.hpp"
#include "kestrix/pipeline.hpp"
#include "kestrix/store.hpp"

namespace kestrix::pipeline {

// Part of the export-input fingerprint: raised when the files of an unchanged database must be
// written anew by a new version.
inline constexpr int EXPORT_SCHEME = 2;
// Meta tail_repair once the one-time check of the text files' ends has run cleanly.
inline constexpr std::string_view TAIL_REPAIR_MARK = "1318";
// The first element of the export fingerprint: the NinjaTrader 8 files live in numbered folders.
inline constexpr std::string_view LAYOUT_MARK = "nt8-folders-1";
// Stocks between two progress reports of the tail check.
inline constexpr int TAIL_PROGRESS_EVERY = 250;
// File symbols named in the warning of the tail check.
inline constexpr std::size_t TAIL_WARN_NAMES = 15;
// Settings that do not shape any exported file: left out of the input fingerprint.
inline constexpr std::array<std::string_view, 6> INPUT_FREE_SETTINGS{
    "exchanges", "start_date", "bse_start_date", "download_speed", "schedule_time", "disclaimer_accepted"};

using StockDirs = util::OrderedMap<std::string, std::filesystem::path>;  // format key -> folder

struct ExportRun {
  ExportRun() = default;
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

  bool force = false;
  // Test seam: the rename of the one-time folder migration.
  layout::RenameFn rename = layout::system_rename;

  // Ticked format keys, in the order of Settings::exports.
  std::vector<std::string> fmts;

  // ---- Symbols of the export.
  corpactions::SymbolMap smap;
  std::map<std::string, store::DateRange> ranges;  // raw symbol -> its stored dates
  corpactions::PieceMap pieces;                     // stock key -> kept pieces, exclusions removed
  DisplayMap display;                               // stock key -> file symbol, exclusions included
  TextPairs excluded;                               // stock key -> reason
  corpactions::EventOverrides manual;
  corpactions::EventMap events;
  std::vector<std::string> symbols;  // stock keys, in file-symbol order
  TextPairs renames;                 // old file symbol -> new one

  // ---- Folders, layouts and writers.
  StockDirs dirs;
  std::vector<std::string> out_syms;  // the file symbols of `symbols`, same order
  exporters::ms_layout::Layout layout;
  exporters::ms_layout::Assignment assign;
  std::vector<std::string> layout_notes;
  std::unique_ptr<exporters::metastock::MetaStockWriter> ms;
  exporters::ms_layout::Layout nl;
  std::unique_ptr<exporters::nt8::NT8Export> nt;  // refers to nl
  exporters::nt8::WatchlistMembers wl_members;
  std::map<std::string, std::unique_ptr<exporters::metastock::MetaStockWriter>> wl_ms;  // list -> tree
  std::map<std::string, std::vector<std::string>> member_of;  // file symbol -> its lists

  // ---- Full or incremental.
  std::vector<std::string> text_fmts;
  std::string fp;
  bool full = true;
  std::map<std::string, store::ExportState> states;  // stock key -> stored state
  std::set<std::string> redo;                        // file symbols to rewrite; "*" for all

  // The stock's file in text format fmt ("csv", "nt8", "amibroker", "corvtool"). REQUIRES: the
  // format's folder is in dirs (nt for "nt8"). Safe from any thread once the stages are set.
  std::filesystem::path path(std::string_view fmt, const std::string& sym, const config::Settings& s) const;
};

// The export fingerprint: a JSON array of the layout mark, the sorted text formats, the series,
// the CorvTool layout and each text format's stock folder, keys sorted and non-ASCII escaped.
// layout::migrate rewrites the folders of a stored one in this same form.
std::string export_fingerprint(const config::Settings& s, const std::vector<std::string>& text_fmts,
                               const StockDirs& dirs);

// A text as the input fingerprint prints it: in single quotes, "\" and "'" escaped with "\".
std::string _quoted(std::string_view text);

}  // namespace kestrix::pipeline
