// A folder tree as bytes, and what changed between two of them: the check that a safeguard
// against a refused write did no harm loops over the files that were there before, not over
// the files that are left. A file that was there before and is gone after is a failure.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kestrix::testing {

// Every regular file below a root, by its path relative to the root ("/" between parts).
using Tree = std::map<std::string, std::string>;

// The tree below root; nothing when root does not exist. Folders matter only through their files.
inline Tree snapshot_tree(const std::filesystem::path& root) {
  Tree out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file() && !in_replaced_daily_set(entry.path())) out[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
  return out;
}

// What happened to a tree between two snapshots, each list in path order.
struct TreeChanges {
  std::vector<std::string> gone;     // in before, not in after
  std::vector<std::string> changed;  // in both, other bytes
  std::vector<std::string> added;    // in after only

  bool empty() const { return gone.empty() && changed.empty() && added.empty(); }
  // One line per path: "gone: P", "changed: P (B -> A bytes)", "new: P (A bytes)"; "" when empty.
  std::string describe(const Tree& before, const Tree& after) const {
    std::string out;
    for (const auto& p : gone) out += "gone: " + p + "\n";
    for (const auto& p : changed)
      out += "changed: " + p + " (" + std::to_string(before.at(p).size()) + " -> " +
             std::to_string(after.at(p).size()) + " bytes)\n";
    for (const auto& p : added) out += "new: " + p + " (" + std::to_string(after.at(p).size()) + " bytes)\n";
    return out;
  }
};

inline TreeChanges compare_trees(const Tree& before, const Tree& after) {
  TreeChanges c;
  for (const auto& [path, bytes] : before) {
    const auto it = after.find(path);
    if (it == after.end()) c.gone.push_back(path);
    else if (it->second != bytes) c.changed.push_back(path);
  }
  for (const auto& [path, bytes] : after)
    if (!before.contains(path)) c.added.push_back(path);
  return c;
}

// The harm an interrupted run did to a tree: every file of `before` must still be in `after`
// with its old bytes or with the bytes a fresh run gives it (`fresh`), and a file that `after`
// holds new must be the fresh run's file. One line per file that breaks this, "" when none.
inline std::string harm_done(const Tree& before, const Tree& after, const Tree& fresh) {
  const TreeChanges c = compare_trees(before, after);
  const auto as_fresh = [&](const std::string& p) {
    const auto it = fresh.find(p);
    return it != fresh.end() && it->second == after.at(p);
  };
  TreeChanges harm;
  harm.gone = c.gone;
  for (const auto& p : c.changed)
    if (!as_fresh(p)) harm.changed.push_back(p);
  for (const auto& p : c.added)
    if (!as_fresh(p)) harm.added.push_back(p);
  return harm.describe(before, after);
}

}  // namespace kestrix::testing
