#include "kestrix/util/zip_writer.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/util/disk.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::util {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, const char* why) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), why));
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {(1 << 5) | 1, 0};
  const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return {date, time};
}

ZipWriter::ZipWriter(const std::filesystem::path& path) : path_(path) {
  // The archive is made in memory and written by the program's own whole-file writer, so that it
  // goes to the disk as every other file of the program does.
  zip_error_t err;
  zip_error_init(&err);
  buffer_ = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buffer_ != nullptr) {
    zip_source_keep(buffer_);  // kept past zip_close, to read the archive from
    za_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &err);
  }
  if (za_ == nullptr) {
    const std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    if (buffer_ != nullptr) zip_source_free(buffer_);
    buffer_ = nullptr;
    fail("Cannot create the archive", path, why.c_str());
  }
  zip_error_fini(&err);
}

ZipWriter::~ZipWriter() {
  if (za_ != nullptr) zip_discard(za_);
  if (buffer_ != nullptr) zip_source_free(buffer_);
}

void ZipWriter::add_file(std::string_view name, const std::filesystem::path& source, std::time_t mtime) {
  zip_source_t* src = zip_source_file(za_, source.c_str(), 0, -1);
  if (src == nullptr) fail("Cannot add", source, zip_strerror(za_));
  const zip_int64_t index = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    fail("Cannot add", source, zip_strerror(za_));
  }
  finish_entry(index, name, mtime);
}

void ZipWriter::add_bytes(std::string_view name, std::string_view bytes, std::time_t mtime) {
  // libzip reads the bytes only in close() and frees its own copy then.
  void* copy = bytes.empty() ? nullptr : std::malloc(bytes.size());
  if (!bytes.empty() && copy == nullptr) throw std::bad_alloc();
  if (copy != nullptr) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* src = zip_source_buffer(za_, copy, bytes.size(), copy != nullptr ? 1 : 0);
  if (src == nullptr) {
    std::free(copy);
    fail("Cannot add", std::string(name), zip_strerror(za_));
  }
  const zip_int64_t index = zip_file_add(za_, std::string(name).c_str(), src, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    fail("Cannot add", std::string(name), zip_strerror(za_));
  }
  finish_entry(index, name, mtime);
}

void ZipWriter::finish_entry(std::int64_t index, std::string_view name, std::time_t mtime) {
  const auto i = static_cast<zip_uint64_t>(index);
  const auto [date, time] = dos_date_time(mtime);
  // The date is set here rather than through libzip's own conversion, which keeps month, day and
  // time of a date before 1980 and only moves its year.
  if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za_, i, time, date, 0) != 0)
    fail("Cannot add", std::string(name), zip_strerror(za_));
}

void ZipWriter::close() {
  if (za_ == nullptr) throw std::logic_error("ZipWriter::close called twice");
  const bool empty = zip_get_num_entries(za_, 0) == 0;
  if (zip_close(za_) != 0) {
    const std::string why = zip_strerror(za_);
    zip_discard(za_);
    za_ = nullptr;
    fail("Cannot write the archive", path_, why.c_str());
  }
  za_ = nullptr;
  if (empty) {  // as libzip does with an archive of no entries: none is left at the path
    std::error_code ec;
    remove_path(path_, ec);
    return;
  }
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer_, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || zip_source_open(buffer_) != 0)
    fail("Cannot write the archive", path_, zip_error_strerror(zip_source_error(buffer_)));
  bytes.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t got = zip_source_read(buffer_, bytes.data(), bytes.size());
  zip_source_close(buffer_);
  if (got != static_cast<zip_int64_t>(bytes.size()))
    fail("Cannot write the archive", path_, zip_error_strerror(zip_source_error(buffer_)));
  try {
    write_file_atomic(path_, bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot write the archive {}: {}", path_.string(), e.what()));
  }
}

}  // namespace kestrix::util
