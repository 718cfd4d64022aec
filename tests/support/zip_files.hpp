// Reading back the zip archives the program writes, and setting up the files that go in them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::testing {

// Writes bytes to p, making its folders first.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets p's access and change times to t (seconds since the epoch).
inline void set_mtime(const std::filesystem::path& p, std::time_t t) {
  const timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// One member of an archive as libzip reads it.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method;
  std::time_t mtime;
};

// Every member of the archive at p, in the archive's order; throws when it cannot be opened.
inline std::vector<ZipEntry> read_zip(const std::filesystem::path& p) {
  int code = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) throw std::runtime_error("cannot open " + p.string());
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    out.push_back({st.name, data, st.comp_method, st.mtime});
  }
  zip_discard(za);
  return out;
}

}  // namespace kestrix::testing
