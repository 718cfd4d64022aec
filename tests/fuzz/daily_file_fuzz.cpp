// The daily-file reader on any bytes, as an NSE and as a BSE file: it may refuse them with an
// error, but never crash, and every row it gives keeps the day table's invariants.
#include <cmath>
#include <exception>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/exchange/bhavcopy.hpp"

using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* exchange : {"NSE", "BSE"}) {
    try {
      const auto day = kestrix::bhavcopy::parse(kestrix::fuzz::text(data, size), 20240105, exchange);
      for (const auto& r : day) {
        check(!r.symbol.empty(), "a row without a symbol");
        check(r.close > 0 && std::isfinite(r.close), "a close that is not a positive number");
        check(r.date == 20240105, "a row of another date");
      }
    } catch (const std::exception&) {
    }
  }
  return 0;
}
