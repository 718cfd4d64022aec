// Times the backward adjustment and the range fix over 4,000 stocks of 7,500 bars each, in
// both forms, and prints bars per second.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "kestrix/adjust/adjust.hpp"
#include "kestrix/adjust/bars.hpp"
#include "kestrix/adjust/quality.hpp"

namespace {

using kestrix::bars::Bars;
using kestrix::bars::ExDateFactors;

constexpr int STOCKS = 4000;
constexpr std::size_t BARS = 7500;
constexpr int DISTINCT = 40;  // distinct histories, cycled, to keep memory small

// The seed alone fixes the random walk, so repeated runs time the same prices.
Bars make_stock(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> step(-0.02, 0.02);
  std::vector<std::int64_t> d(BARS), v(BARS);
  std::vector<double> o(BARS), h(BARS), l(BARS), c(BARS);
  double px = 500;
  std::int64_t day = 19950101;
  for (std::size_t i = 0; i < BARS; ++i) {
    day += 1;
    // Months are cut to 28 days, so no calendar lookup is needed and dates still rise strictly.
    // The month step must come before the year step: 19951229 becomes 19951301, which the next
    // line turns into 19960101.
    if (day % 100 > 28) day = (day / 100 + 1) * 100 + 1;
    if (day % 10000 > 1231) day = (day / 10000 + 1) * 10000 + 101;
    px *= 1 + step(rng);
    d[i] = day;
    o[i] = px * 1.001;
    // At i = 0, 97, 194 and so on the high is 0.999 of the close, below both open and close.
    h[i] = px * (i % 97 == 0 ? 0.999 : 1.01);  // a few bars need the range fix
    l[i] = px * 0.99;
    c[i] = px;
    v[i] = static_cast<std::int64_t>(rng() % 1000000);
  }
  return Bars{d, o, h, l, c, v};
}

template <class F>
void time_it(const char* what, const std::vector<Bars>& stocks, const std::vector<ExDateFactors>& events, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t n = 0;
  double sink = 0;
  for (int i = 0; i < STOCKS; ++i) {
    // With 40 histories and 4,000 passes, each history is processed 100 times.
    const Bars& b = stocks[static_cast<std::size_t>(i % DISTINCT)];
    const Bars out = f(b, events[static_cast<std::size_t>(i % DISTINCT)]);
    n += out.size();
    // Using one close of each result, and printing the sum, keeps the optimizer from dropping the
    // work. The index needs a result with at least one bar.
    sink += out.c[out.size() / 2];
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:<34} {:>6.2f} s  {:>12.0f} bars/s  (check {:.1f})\n", what, s, static_cast<double>(n) / s, sink);
}

}  // namespace

int main() {
  std::vector<Bars> stocks;
  std::vector<ExDateFactors> events;
  for (int i = 0; i < DISTINCT; ++i) {
    stocks.push_back(make_stock(static_cast<unsigned>(i)));
    const Bars& b = stocks.back();
    // Ex-dates are taken from the history's own bars, so each falls on a date that exists in it.
    // The highest index, 7000, must stay below BARS.
    events.push_back({{b.d[1000], 0.5}, {b.d[4000], 0.2}, {b.d[7000], 0.1}});
  }
  fmt::print("{} stocks x {} bars\n", STOCKS, BARS);
  time_it("bars::adjust", stocks, events, [](const Bars& b, const ExDateFactors& e) { return kestrix::bars::adjust(b, e); });
  time_it("bars::adjust + bars::fix_range", stocks, events, [](const Bars& b, const ExDateFactors& e) {
    return kestrix::bars::fix_range(kestrix::bars::adjust(b, e)).first;
  });
  time_it("quality::check + adjust::apply", stocks, events, [](const Bars& b, const ExDateFactors& e) {
    return kestrix::adjust::apply(kestrix::quality::check(b).first, e);
  });
  time_it("adjust::suspicious_gaps", stocks, events, [](const Bars& b, const ExDateFactors&) {
    (void)kestrix::adjust::suspicious_gaps(b);
    // time_it counts the bars it gets back, so the input is returned, and the measured time
    // includes copying it.
    return b;
  });
}
