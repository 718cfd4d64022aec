// The JSON readers on any text: the nesting-limited parser, our writer, and the readers of
// exchange answers and stored layouts and indexes. No crash; invalid text is refused.
#include <exception>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/exchange/bse_history.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/util/json.hpp"

using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(kestrix::fuzz::text(data, size));
  (void)kestrix::exporters::ms_layout::Layout::from_json(text);
  (void)kestrix::exporters::metastock::folder_index_from_json(text);
  const auto j = kestrix::util::parse_json(text, false);
  if (j.is_discarded()) return 0;
  (void)kestrix::util::dump(j);
  (void)kestrix::util::dump(j, {.indent = 2, .sort_keys = true});
  try {
    (void)kestrix::corpactions::bse_records(j);
    (void)kestrix::bse_history::parse_scrips(j);
    (void)kestrix::bse_history::parse_industries(j);
  } catch (const std::exception&) {
  }
  return 0;
}
