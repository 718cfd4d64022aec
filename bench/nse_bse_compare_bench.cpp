// The NSE versus BSE comparison on 3,000 companies listed on both exchanges, 2,000 split/bonus
// events a side (most on both, some with another factor, some on one exchange only), 250
// trading days each. Prints the seconds of building the databases and of cross_check.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"

using namespace kestrix;

namespace {

constexpr int COMPANIES = 3000;
constexpr int EVENTS = 2000;
constexpr int DAYS = 250;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string isin(int i) { return fmt::format("INE{:05}A011", i); }

void fill(store::Store& st, bool bse, const std::vector<std::int64_t>& days) {
  for (const std::int64_t d : days) {
    bhavcopy::ParsedDay rows;
    rows.reserve(COMPANIES);
    for (int i = 0; i < COMPANIES; ++i) {
      bhavcopy::DayRow r;
      r.symbol = bse ? fmt::format("{}", 500000 + i) : fmt::format("S{:05}", i);
      r.series = "EQ";
      r.date = d;
      r.open = r.high = r.low = r.close = 100 + i % 50;
      r.volume = 1000;
      r.isin = isin(i);
      rows.push_back(std::move(r));
    }
    st.save_day(d, rows, false);
  }
  st.commit();
}

}  // namespace

int main() {
  const std::filesystem::path dir = util::make_private_temp_dir("nse_bse_bench");
  config::Settings s;
  s.data_dir = dir.string();
  s.exchanges["NSE"] = true;
  s.exchanges["BSE"] = true;

  std::vector<std::int64_t> days;
  for (std::int64_t d = 20230102; static_cast<int>(days.size()) < DAYS; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) days.push_back(d);

  auto t0 = std::chrono::steady_clock::now();
  {
    store::Store nse(s.paths("NSE").db_path);
    store::Store bse(s.paths("BSE").db_path);
    fill(nse, false, days);
    fill(bse, true, days);
    std::mt19937_64 gen(1);
    std::vector<store::CorpAction> ne, be;
    for (int k = 0; k < EVENTS; ++k) {
      const int i = static_cast<int>(gen() % COMPANIES);
      const std::int64_t ex = days[10 + gen() % (DAYS - 20)];
      const double f = k % 10 == 0 ? 0.2 : 0.5;
      ne.push_back({fmt::format("S{:05}", i), ex, "split", 0.5, ""});
      // Nine in ten on both with the same factor, one in ten differs; every 25th is on NSE only.
      if (k % 25 != 0) be.push_back({fmt::format("{}", 500000 + i), ex, "split", f, ""});
      else be.push_back({fmt::format("{}", 500000 + static_cast<int>(gen() % COMPANIES)), ex, "split", 0.5, ""});
    }
    nse.add_corp_actions(ne);
    bse.add_corp_actions(be);
  }
  fmt::print("databases: {} companies x {} days a side, {} events a side: {:.2f} s\n", COMPANIES, DAYS, EVENTS,
             seconds_since(t0));

  health::Report rep;
  t0 = std::chrono::steady_clock::now();
  accuracy::cross_check(s, rep, std::chrono::system_clock::now(), health::SAMPLE, 1);
  fmt::print("cross_check: {:.3f} s\n", seconds_since(t0));
  for (const auto& f : rep.items()) fmt::print("  {} {}\n", f.level, f.title);

  std::filesystem::remove_all(dir);
  return 0;
}
