// The read-back of exported files and the MetaStock index readers on any file contents:
// the first byte chooses the file the rest becomes. No crash; errors are exceptions.
#include <filesystem>
#include <fstream>
#include <exception>
#include <system_error>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

namespace fs = std::filesystem;
namespace ascii = kestrix::exporters::ascii;
namespace ms = kestrix::exporters::metastock;
using kestrix::fuzz::check;

namespace {

// Turns the input into one file inside a temporary folder that is made on first use and kept for
// the whole process, then runs the matching reader on it. The first byte modulo 5 picks the case,
// so 7 gives 2 and the rest becomes EMASTER. Exceptions from the readers are accepted as refusals,
// while a failed check aborts.
const fs::path& folder() {
  static const fs::path dir = kestrix::util::make_private_temp_dir("kestrix-fuzz-");
  return dir;
}

// Clears the files of earlier cases first, because read_folder_entries is given the whole folder
// and a leftover MASTER could mix with the EMASTER under test. The unnamed stream closes at the
// end of its statement, so the bytes are written out before a reader opens the file.
void write_only(const fs::path& p, std::string_view bytes) {
  for (const char* name : {"MASTER", "EMASTER", "XMASTER", "F1.DAT", "lines.txt"}) fs::remove(folder() / name);
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input is valid too: it leaves an empty view and so tests an empty file.
  const std::string_view bytes = kestrix::fuzz::text(data + 1, size - 1);
  try {
    switch (data[0] % 5) {
      case 0:
        write_only(folder() / "F1.DAT", bytes);
        (void)ms::metastock_tail(folder() / "F1.DAT", 3);
        for (const auto& r : ms::metastock_tail(folder() / "F1.DAT", 70000))
          check(kestrix::util::valid_ymd(r.date), "a MetaStock row that is no calendar date");
        break;
      case 1:
        write_only(folder() / "MASTER", bytes);
        (void)ms::read_folder_entries(folder());
        break;
      case 2:
        write_only(folder() / "EMASTER", bytes);
        (void)ms::read_folder_entries(folder());
        break;
      case 3:
        write_only(folder() / "XMASTER", bytes);
        (void)ms::read_folder_entries(folder());
        break;
      default: {
        write_only(folder() / "lines.txt", bytes);
        const kestrix::config::CorvToolFormat cv;
        for (const char* fmt : {"csv", "amibroker", "nt8", "corvtool"}) {
          const ascii::FileEnd end = ascii::file_end(folder() / "lines.txt", fmt, &cv, 4);
          for (const auto d : end.dates)
            check(kestrix::util::valid_ymd(d), "a read-back date that is no calendar date");
          check(ascii::file_end(folder() / "lines.txt", fmt, &cv).kind == end.kind,
                "the kind of a file's end depends on the dates asked");
        }
        for (const auto& line : ascii::_tail_lines(folder() / "lines.txt", 3)) (void)line.size();
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
