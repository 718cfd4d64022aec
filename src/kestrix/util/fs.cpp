#include "kestrix/util/fs.hpp"

namespace kestrix::util {

std::string read_file(const std::filesystem::path&) { return {}; }
void write_file_atomic(const std::filesystem::path&, std::string_view) {}
std::filesystem::path make_private_temp_dir(std::string_view) { return {}; }

}  // namespace kestrix::util
