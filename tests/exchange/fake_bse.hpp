// BSE's scrip-list and per-scrip price services on the fake exchange, and a run context over a
// fresh BSE database, for the tests of the older BSE history.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/exchange/bse_history.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"

namespace bse_test {

namespace bh = kestrix::bse_history;
using kestrix::testing::FakeResponse;
using kestrix::testing::LoggedRequest;

struct PriceRow {
  std::int64_t date;
  double close;
  std::int64_t volume = 1000;
};

// A number as BSE writes it in the price file: two decimals with thousands commas.
inline std::string bse_number(double x) {
  const auto whole = static_cast<std::int64_t>(std::floor(x));
  const std::string cents = fmt::format("{:.2f}", x - static_cast<double>(whole)).substr(1);
  return kestrix::util::thousands(whole) + cents;
}

inline std::string quoted(const std::string& s) {
  return s.find(',') == std::string::npos ? s : "\"" + s + "\"";
}

// A per-scrip price file in BSE's layout: newest day first, dates like 05-January-2004,
// numbers with thousands commas (quoted), CR LF line ends. open = close - 1, high = close + 1,
// low = close - 2.
inline std::string price_csv(const std::vector<PriceRow>& rows) {
  std::string out =
      "Date,Open Price,High Price,Low Price,Close Price,WAP,No.of Shares,No. of Trades,"
      "Total Turnover (Rs.),Deliverable Quantity,% Deli. Qty to Traded Qty,Spread High-Low,"
      "Spread Close-Open\r\n";
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const double c = it->close;
    out += fmt::format("{},{},{},{},{},{},{},17,{},{},45.10,3.00,1.00\r\n",
                       kestrix::util::format_date(it->date, "%d-%B-%Y"), quoted(bse_number(c - 1)),
                       quoted(bse_number(c + 1)), quoted(bse_number(c - 2)), quoted(bse_number(c)),
                       quoted(bse_number(c)), quoted(kestrix::util::thousands(it->volume)),
                       quoted(bse_number(c * static_cast<double>(it->volume))),
                       quoted(kestrix::util::thousands(it->volume / 2)));
  }
  return out;
}

// One scrip-list element as BSE sends it.
inline nlohmann::ordered_json scrip_element(const std::string& code, const std::string& ticker,
                                            const std::string& group, const std::string& industry = "") {
  return {{"SCRIP_CD", code},        {"Scrip_Name", ticker + " LTD"}, {"Status", "Active"},
          {"GROUP", group},          {"FACE_VALUE", "10.00"},         {"ISIN_NUMBER", "INE" + code},
          {"INDUSTRY", industry},    {"scrip_id", ticker},            {"Segment", "Equity"},
          {"NSURL", "https://example.invalid/" + code}, {"Issuer_Name", ticker + " Limited"},
          {"Mktcap", ""}};
}

// Gives each thread one client of its own on the run's gate, as a run does.
class ThreadClients {
 public:
  explicit ThreadClients(std::shared_ptr<kestrix::nse_client::RateGate> gate, std::string home)
      : gate_(std::move(gate)), home_(std::move(home)) {}
  kestrix::nse_client::NSEClient& get() {
    std::lock_guard lock(mu_);
    auto& c = clients_[std::this_thread::get_id()];
    if (!c) c = std::make_unique<kestrix::nse_client::NSEClient>(1.5, 10, gate_, home_);
    return *c;
  }

 private:
  std::shared_ptr<kestrix::nse_client::RateGate> gate_;
  std::string home_;
  std::mutex mu_;
  std::map<std::thread::id, std::unique_ptr<kestrix::nse_client::NSEClient>> clients_;
};

// A fresh BSE database, the fake exchange with BSE's two services, and a run context over them
// on a fake clock. Scrip lists answer {"Table": []} unless set; price files answer 404 unless
// set.
class BseFixture : public ::testing::Test {
 protected:
  BseFixture()
      : dir_(kestrix::util::make_private_temp_dir("bse_history_")),
        env_(fx_),
        gate_(std::make_shared<kestrix::nse_client::RateGate>(0.05, stop_, clock_, 3)),
        clients_(gate_, fx_.bse_www()),
        store_(dir_ / "bse_eod.sqlite") {
    store_.set_clock([this] { return clock_.wall(); });
    run_.x = "BSE";
    run_.start_date = "1990-01-01";
    run_.store = &store_;
    run_.stop = stop_;
    run_.progress = [this](const std::string& m, int i, int n) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(m, i, n);
    };
    run_.threads = 1;
    run_.thread_client = [this]() -> kestrix::nse_client::NSEClient& { return clients_.get(); };
    run_.history_floor = 20070102;
    run_.clock = &clock_;

    const std::string api(kestrix::testing::FakeExchange::BSE_API_PREFIX);
    fx_.handle(api + "/ListofScripData/w", [this](const LoggedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = lists_.find({r.param("status").value_or(""), r.param("Group").value_or("")});
      return it == lists_.end() ? FakeResponse::json(R"({"Table": []})") : it->second;
    });
    fx_.handle(api + "/StockPriceCSVDownload/w", [this](const LoggedRequest& r) {
      const std::string code = r.param("Scode").value_or("");
      FakeResponse out = FakeResponse::with_status(404);
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        asked_.push_back(code);
        auto it = prices_.find(code);
        if (it != prices_.end()) out = it->second;
        hook = on_price_;
      }
      if (hook) hook(code);
      return out;
    });
  }
  ~BseFixture() override {
    store_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void set_list(const std::string& status, const std::string& group, FakeResponse answer) {
    std::lock_guard lock(mu_);
    lists_[{status, group}] = std::move(answer);
  }
  void set_list(const std::string& status, const std::string& group, const nlohmann::ordered_json& table) {
    set_list(status, group, FakeResponse::json(nlohmann::ordered_json{{"Table", table}}.dump()));
  }
  void set_price(const std::string& code, FakeResponse answer) {
    std::lock_guard lock(mu_);
    prices_[code] = std::move(answer);
  }
  void set_price(const std::string& code, const std::vector<PriceRow>& rows) {
    set_price(code, FakeResponse::ok(price_csv(rows), "text/csv"));
  }
  // Called on the server's thread with the code of every price request, before it is answered.
  void on_price(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_price_ = std::move(hook);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void clear_asked() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  std::vector<std::tuple<std::string, int, int>> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::size_t list_requests() const {
    return fx_.count(std::string(kestrix::testing::FakeExchange::BSE_API_PREFIX) + "/ListofScripData/w");
  }
  // Stores one archive day's bars (code, close) as the daily download would, marked "ok".
  void store_day(std::int64_t d, const std::vector<std::pair<std::string, double>>& closes) {
    kestrix::bhavcopy::ParsedDay day;
    for (const auto& [code, c] : closes) {
      kestrix::bhavcopy::DayRow r;
      r.symbol = code;
      r.series = "EQ";
      r.date = d;
      r.open = r.high = r.low = r.close = c;
      r.volume = 10;
      day.push_back(r);
    }
    store_.save_day(d, day);
  }
  std::string backfill_status(const std::string& code) {
    return query_text("SELECT status FROM backfill WHERE code = ?", code);
  }
  std::int64_t backfill_rows(const std::string& code) {
    return std::stoll(query_text("SELECT rows FROM backfill WHERE code = ?", code, "-1"));
  }
  // The number of stored bars of a symbol before a date, and their series (one text).
  std::pair<std::int64_t, std::string> old_bars(const std::string& code, std::int64_t before) {
    return {std::stoll(query_text("SELECT COUNT(*) FROM bars WHERE symbol = ? AND date < " + std::to_string(before), code)),
            query_text("SELECT group_concat(DISTINCT series) FROM bars WHERE symbol = ? AND date < " +
                           std::to_string(before), code)};
  }
  // The first column of the first row as text, `none` when there is no row or it is null.
  std::string query_text(const std::string& sql, const std::string& arg, const std::string& none = "") {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store_.con(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::string out = none;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  // Declared before the server, so that they outlive the requests it is still answering.
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, FakeResponse> lists_;
  std::map<std::string, FakeResponse> prices_;
  std::function<void(const std::string&)> on_price_;
  std::vector<std::string> asked_;
  std::vector<std::tuple<std::string, int, int>> progress_;
  kestrix::testing::FakeClock clock_;
  std::shared_ptr<kestrix::util::Event> stop_ = std::make_shared<kestrix::util::Event>();

  std::filesystem::path dir_;
  kestrix::testing::FakeExchange fx_;
  kestrix::testing::ScopedExchangeEnv env_;
  std::shared_ptr<kestrix::nse_client::RateGate> gate_;
  ThreadClients clients_;
  kestrix::store::Store store_;
  bh::RunContext run_;

};

}  // namespace bse_test
