/*
 * Opens a path for the user, first making it when nothing is there: open_creating lets the last
 * part of the name decide between an empty file and a folder, while open_folder makes a folder.
 */
#include "app/gui/open.hpp"

#include <fcntl.h>

#include <system_error>

#include "kestrix/platform/opener.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::gui {

namespace fs = std::filesystem;

bool names_file(std::string_view last_part) {
  const auto dot = last_part.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != last_part.size();
}

namespace {

void make_file(const fs::path& path) {
  if (path.has_parent_path()) util::make_folders(path.parent_path());
  // There is no O_TRUNC, so a file that appeared after the caller's check keeps its contents.
  const util::UniqueFd out(util::disk().open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
}

// The last part of a path, trailing separators ignored.
std::string last_part(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace

void open_creating(platform::Opener& opener, const fs::path& path) {
  // symlink_status does not follow links, so a link whose target is gone counts as present and
  // nothing is made.
  if (!fs::exists(fs::symlink_status(path))) {
    if (names_file(last_part(path)))
      make_file(path);
    else
      util::make_folders(path);
  }
  platform::open_path(opener, path);
}

void open_folder(platform::Opener& opener, const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) util::make_folders(path);
  platform::open_path(opener, path);
}

}  // namespace kestrix::gui
