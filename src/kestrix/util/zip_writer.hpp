// Writing a zip archive: every entry deflate-compressed, with a date of its own.
//
// libzip builds the whole archive in a temporary file beside the target and renames it over the
// target only in close(), so a failure at any point leaves no half archive behind and an older
// file of the same name untouched until the new one is complete.
//
// One writer belongs to one thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct zip;
struct zip_source;

namespace kestrix::util {

class ZipWriter {
 public:
  // Starts a new archive that close() writes to path, replacing any file of that name.
  // Throws std::runtime_error naming the path and libzip's reason.
  explicit ZipWriter(const std::filesystem::path& path);
  // Discards an archive that was not closed; the target is left as it was.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds the file at source under the entry name `name` (a "/" makes folders inside the archive),
  // dated mtime in local time. The file is read only in close(). Throws std::runtime_error.
  void add_file(std::string_view name, const std::filesystem::path& source, std::time_t mtime);
  // Adds bytes under the entry name, dated mtime in local time. Throws std::runtime_error.
  void add_bytes(std::string_view name, std::string_view bytes, std::time_t mtime);

  // Reads every added file, writes the archive and renames it into place. After a failure (a file
  // that cannot be read, a full disk) nothing is left at the target beyond what was there, and
  // std::runtime_error carries libzip's reason. An archive without entries is not written at
  // all (and libzip removes a file of that name). Call it once.
  void close();

 private:
  void finish_entry(std::int64_t index, std::string_view name, std::time_t mtime);

  std::filesystem::path path_;
  struct zip_source* buffer_ = nullptr;  // the archive in memory
  struct zip* za_ = nullptr;  // null once closed
};

// The date and time of a zip entry (MS-DOS form: date, then time) for t in local time. A zip date
// cannot lie before 1980-01-01 00:00, so an earlier time (or one the calendar cannot convert) is
// written as that moment.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t t);

}  // namespace kestrix::util
