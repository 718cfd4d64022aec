// The closing's removal of text files that no exported stock owns any more: those of stocks
// whose symbol changed since the last export and those of instruments the export leaves out.
// MetaStock files are not touched here: their writer drops what it no longer lists.
#include <filesystem>
#include <system_error>

#include "kestrix/export/export.hpp"
#include "kestrix/util/disk.hpp"

namespace kestrix::pipeline {
namespace {

namespace fs = std::filesystem;

// Deletes the symbol's file in every text format; a file that is missing or held by another
// program is left as it is, without a word (an excluded one is tried again by the next export).
void remove_files(const std::string& sym, const std::vector<std::string>& text_fmts, const Runner::TextPath& paths) {
  for (const auto& f : text_fmts) {
    std::error_code ec;
    util::remove_path(paths(f, sym), ec);
  }
}

}  // namespace

void Runner::_remove_renamed_files(const TextPairs& renames, const std::vector<std::string>& text_fmts,
                                   const TextPath& paths) {
  for (const auto& [old_sym, new_sym] : renames) remove_files(old_sym, text_fmts, paths);
}

void Runner::_remove_excluded_files(const TextPairs& excluded, const DisplayMap& display,
                                    const std::vector<std::string>& text_fmts, const TextPath& paths) {
  for (const auto& [key, reason] : excluded) remove_files(display.value_or(key, key), text_fmts, paths);
}

}  // namespace kestrix::pipeline
