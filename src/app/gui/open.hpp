// Opening a file or folder for the user, creating what is missing first.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrix::platform {
class Opener;
}

namespace kestrix::gui {

// Whether a missing path's last part names a file: its last full stop is neither its first nor
// its last character ("a.csv" and "1.3" do; "review", ".x" and "x." do not).
bool names_file(std::string_view last_part);

// Creates a missing path (a file, empty, when names_file says so, with its parent folders; else
// a folder with its parents), then opens it. An existing path is opened untouched. Errors
// (creating, starting the opener) reach the caller.
void open_creating(platform::Opener& opener, const std::filesystem::path& path);

// As open_creating, but a missing path always becomes a folder, whatever its name: for callers
// that know they open a folder ("Charts.MS" stays a folder).
void open_folder(platform::Opener& opener, const std::filesystem::path& path);

}  // namespace kestrix::gui
