// The frozen export-folder layout: which numbered folders exist, in which order, and which
// stock lives in which folder. Once stored, stocks never move and folders are never renamed
// or removed; a family whose folders are full gains an overflow folder (03_I-N -> 03b_I-N).
//
// Stored as one line of JSON:
//   {"folders": [{"name": "03_I-N", "first": "M&M", "base": "03_I-N"}], "assign": {"M&M": "03_I-N"}}
//
// Not thread-safe: built and changed on one export thread, then only read.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/exporters/metastock.hpp"

namespace kestrix::exporters::ms_layout {

namespace fs = std::filesystem;

struct LayoutFolder {
  std::string name;   // folder name on disk
  std::string first;  // the symbol that opened the folder
  std::string base;   // name of its family's base folder (its own name for a base folder)
  bool operator==(const LayoutFolder&) const = default;
};

using Assignment = metastock::OrderedMap<std::string>;  // symbol -> folder name

class Layout {
 public:
  struct Placement {
    Assignment assign;               // every placed symbol, in the order given
    std::vector<std::string> notes;  // one per overflow folder made
  };

  Layout() = default;
  Layout(std::vector<LayoutFolder> folders, Assignment assign)
      : folders(std::move(folders)), assign(std::move(assign)) {}

  // No layout for a missing or empty text, text that is not JSON, not an object, without
  // "folders" or "assign", or whose members do not have the stored shape (a folder name that
  // is not metastock::plain_folder_name included: a damaged database must not lead a writer
  // out of its export folder).
  static std::optional<Layout> from_json(const std::optional<std::string>& text);
  std::string to_json() const;
  // The numbered MetaStock folders (with a MASTER) under out_dir that are among `own` (the
  // folders this program wrote) and list a symbol; no layout when there is none. A folder's
  // symbols are those its own listing gives (metastock::read_own_listing), else those of its
  // index files. Any other folder is another program's. Errors while listing or reading propagate.
  static std::optional<Layout> from_disk(const fs::path& out_dir, const std::set<std::string>& own);
  // Alphabetical blocks of at most per_folder (clamped to 1..65000) stocks. A block whose name
  // is `taken` (names in use in the export folder, compared in lower case) takes the next
  // number whose name is free, and so do the blocks after it.
  static Layout fresh(std::vector<std::string> symbols, long per_folder, const std::set<std::string>& taken = {});

  // Gives every new symbol a folder; stocks already assigned stay where they are. A new folder
  // never takes a name that is `taken` (as for fresh); an overflow folder passes over the names
  // of its own family's folders too.
  Placement place(const std::vector<std::string>& symbols, long cap, const std::set<std::string>& taken = {});
  // What a folder of the program's own holds and the layout does not know (a layout put back
  // from an older backup): each of its symbols that no folder is assigned takes it, and a folder
  // not among `folders` joins them as one of the family whose range holds its smallest new symbol
  // (a base folder of its own when there is none).
  void learn(const std::string& folder, const std::vector<std::string>& symbols);
  // A renamed stock keeps its folder: new takes old's folder when old is assigned and new
  // is not; old keeps its entry.
  void rename(const std::string& old_sym, const std::string& new_sym);
  std::vector<std::string> folder_names() const;
  // The base folder whose range holds sym: the last base folder (layout order) whose first
  // is <= sym, else the first base folder. A layout without base folders uses the base
  // named by its first entry.
  std::string _base_for(const std::string& sym) const;

  std::vector<LayoutFolder> folders;
  Assignment assign;
};

// The symbols of a folder's MASTER then XMASTER records, empty ones left out.
std::vector<std::string> read_folder_symbols(const fs::path& folder);
// The symbol text of one index-file field.
using metastock::_clean;
// base split at its first "_": head + letter(97 + k) + "_" + tail ("03_I-N", 1 -> "03b_I-N").
// For k above 25, where letters run out, "z" followed by k - 24 stands for the letter.
std::string _overflow_name(std::string_view base, int k);

}  // namespace kestrix::exporters::ms_layout
