/*
 * Checks an HTTP client for the exchange against a fake server, on a fake clock, so that pauses of
 * many seconds are measured without being waited for. A test scripts the server's answers,
 * fetches, and then compares the result with the server's request log, the captured log lines and
 * the clock. The gate ties the clients of a run together: they share its pace, its stop event and
 * its knowledge that the exchange cannot be reached. The last group takes memory leases from a
 * shared budget, first on bare threads in real time, then through a client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrix/exchange/nse_client.hpp"
#include "support/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"

namespace kestrix::nse_client {
namespace {

using kestrix::testing::FakeClock;
using kestrix::testing::FakeExchange;
using kestrix::testing::FakeResponse;
using kestrix::testing::ScopedExchangeEnv;
using kestrix::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A body that makes libcurl fail the transfer: it claims gzip but is not.
FakeResponse broken() {
  FakeResponse r = FakeResponse::ok("this is not gzip data at all");
  r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

class Client : public ::testing::Test {
 protected:
  // A client on a gate of its own fake clock, paced at `interval`.
  std::unique_ptr<NSEClient> client(double interval = 0.05) {
    // Each call replaces gate_, so pace and reachability start afresh, while a test can still read
    // the gate or hand it to a second client. Sharing stop_ and clock_ lets the test cancel a
    // fetch and measure its pauses.
    gate_ = std::make_shared<RateGate>(interval, stop_, clock_, 7);
    return std::make_unique<NSEClient>(1.5, 5, gate_, fx_.nse_www());
  }
  std::string url(const std::string& path) const { return fx_.base() + path; }

  FakeExchange fx_;
  ScopedExchangeEnv env_{fx_};
  FakeClock clock_;
  std::shared_ptr<util::Event> stop_ = std::make_shared<util::Event>();
  std::shared_ptr<RateGate> gate_;
  LogCapture log_{"kestrix.nse_client"};
};

TEST_F(Client, PresentsItselfAsABrowserOfItsHomeSite) {
  // A null gate makes the client build its own at the pace given first. The two extra slashes show
  // that trailing ones are cut from the home address.
  NSEClient own(1.5, 5, nullptr, fx_.bse_www() + "//");
  EXPECT_EQ(own.home(), fx_.bse_www());
  EXPECT_EQ(own.gate().interval(), 1.5);
  EXPECT_EQ(NSEClient().home(), fx_.nse_www());  // WWW by default

  auto c = client();
  fx_.serve("/f.csv", FakeResponse::ok("x"));
  c->get(url("/f.csv"));
  auto req = fx_.requests_to("/f.csv").at(0);
  EXPECT_EQ(req.header("Referer"), fx_.nse_www() + "/");
  EXPECT_EQ(req.header("Origin"), fx_.nse_www());
  EXPECT_THAT(req.header("User-Agent"), HasSubstr("Chrome/129.0"));
  EXPECT_EQ(req.header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_THAT(req.header("Accept-Encoding"), HasSubstr("gzip"));
}

TEST_F(Client, FetchesAFileThroughTheGate) {
  auto c = client(1.0);
  std::string zip = testing::make_zip({{"a.csv", "SYMBOL\n"}});
  fx_.serve_nse_old_day(20240105, zip);
  fx_.serve("/g", FakeResponse::gzipped("decoded text"));
  double t0 = clock_.monotonic();
  Fetched f = c->get(old_bhavcopy_url(20240105));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, zip);
  Fetched g = c->get(url("/g"));
  EXPECT_EQ(g.body, std::optional<std::string>("decoded text"));
  EXPECT_GE(clock_.monotonic() - t0, 1.0);  // the second request waited for its slot
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(Client, WebPageOrNotFoundCountsAsMissing) {
  auto c = client();
  std::string page = "\n  <!DOCTYPE html><html><body>No such file</body></html>";
  fx_.serve("/day.csv.zip", FakeResponse::html(page));
  // The same page as above, but on an address that ends in a slash: there a page is a proper
  // answer and stays 200, while under a file name it means that the file does not exist and
  // becomes 404.
  fx_.serve("/dir/", FakeResponse::html(page));
  fx_.serve("/blank", FakeResponse::ok(std::string(200, ' ') + "<html>"));
  // An empty body must come back as an empty string, not as nullopt, which stands for no body at
  // all.
  fx_.serve("/empty", FakeResponse::ok(""));

  struct Case {
    std::string path;
    int status;
    std::optional<std::string> body;
  } cases[] = {
      {"/day.csv.zip", 404, std::nullopt},
      {"/dir/", 200, page},
      {"/blank", 200, std::string(200, ' ') + "<html>"},
      {"/empty", 200, ""},
      {"/missing", 404, std::nullopt},
  };
  for (const auto& k : cases) {
    Fetched f = c->get(url(k.path));
    EXPECT_EQ(f.status, k.status) << k.path;
    EXPECT_EQ(f.body, k.body) << k.path;
  }
  EXPECT_EQ(fx_.requests().size(), 5u);  // one try each
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(Client, ServerErrorsAreRetriedWithGrowingPauses) {
  auto c = client();
  fx_.serve("/busy", FakeResponse::with_status(500));
  double t0 = clock_.monotonic();
  // Five tries, with pauses of 3, 6, 9, 12 and 15 seconds after them, 45 in all; the last status
  // is returned, without a body.
  Fetched f = c->get(url("/busy"));
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, std::nullopt);
  std::string line = "HTTP 500 on " + url("/busy");
  EXPECT_THAT(log_.messages(), ElementsAre(line, line, line, line, line));
  double elapsed = clock_.monotonic() - t0;
  EXPECT_GE(elapsed, 3 + 6 + 9 + 12 + 15);  // the last pause too
  EXPECT_LT(elapsed, 3 + 6 + 9 + 12 + 15 + 1);
}

TEST_F(Client, NetworkErrors) {
  auto c = client();
  fx_.serve("/flaky", std::vector<FakeResponse>{broken(), FakeResponse::ok("body")});
  double t0 = clock_.monotonic();
  Fetched f = c->get(url("/flaky"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, std::optional<std::string>("body"));
  EXPECT_GE(clock_.monotonic() - t0, 3.0);
  ASSERT_EQ(log_.messages().size(), 1u);
  EXPECT_THAT(log_.messages()[0], HasSubstr("Network error on " + url("/flaky") + ": "));

  fx_.serve("/down", broken());
  EXPECT_EQ(c->get(url("/down")).status, -1);
  EXPECT_EQ(fx_.count("/down"), 5u);
}

TEST_F(Client, RetriesCountsTheExtraTries) {
  auto c = client();
  fx_.serve("/busy", FakeResponse::with_status(503));
  // The argument counts the tries beyond the first: 0 sends one request, while -1 sends none and
  // leaves the status at 0, so the server's count stays at 1.
  EXPECT_EQ(c->get(url("/busy"), 0).status, 503);
  EXPECT_EQ(fx_.count("/busy"), 1u);
  Fetched none = c->get(url("/busy"), -1);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(fx_.count("/busy"), 1u);
}

TEST_F(Client, ARefusalBacksOffRenewsTheCookiesAndTriesAgain) {
  auto c = client();
  fx_.serve("/f", std::vector<FakeResponse>{FakeResponse::with_status(403), FakeResponse::ok("late")});
  double t0 = clock_.monotonic();
  Fetched f = c->get(url("/f"));
  EXPECT_EQ(f.body, std::optional<std::string>("late"));
  EXPECT_GE(clock_.monotonic() - t0, 15.0);  // the pause of the first refusal
  EXPECT_LT(clock_.monotonic() - t0, 16.0);
  EXPECT_EQ(fx_.count("/"), 1u);  // one home-page visit
  EXPECT_TRUE(c->warmed());
  // A refusal doubles the pace of the shared gate, here from 0.05 to 0.10, which slows every
  // client on it.
  EXPECT_DOUBLE_EQ(gate_->interval(), 0.10);
  EXPECT_FALSE(stop_->is_set());
}

TEST_F(Client, LastingRefusalEndsInBlockedAndStopsTheRun) {
  // Doubling from 4.0 instead of 0.05 takes the gate to slow paces within a few refusals, so the
  // refusal counts as lasting before the five tries are used up.
  auto c = client(4.0);
  fx_.serve("/f", FakeResponse::with_status(403));
  double t0 = clock_.monotonic();
  try {
    c->get(url("/f"));
    FAIL() << "no Blocked";
  } catch (const Blocked& e) {
    EXPECT_STREQ(e.what(), "NSE refused requests (HTTP 403). Try again later or choose a slower download speed.");
  }
  EXPECT_EQ(fx_.count("/f"), 3u);
  // The third try waited out the pauses of the first two refusals (15 s, then 30 s).
  EXPECT_GE(fx_.count("/"), 2u);
  EXPECT_GE(clock_.monotonic() - t0, 15.0 + 30.0);
  EXPECT_TRUE(stop_->is_set());
  // Every other client of the run now stops at its next wait.
  NSEClient other(1.5, 5, gate_, fx_.nse_www());
  EXPECT_THROW(other.get(url("/f")), Cancelled);
}

TEST_F(Client, RefusalOnTheLastTryIsBlockedEvenBelowTheSlowestPace) {
  auto c = client();
  // Four server errors use up four of the five tries, so the 429 falls on the last one and no try
  // remains to show whether the refusal passes.
  std::vector<FakeResponse> script(4, FakeResponse::with_status(500));
  script.push_back(FakeResponse::with_status(429));
  fx_.serve("/f", script);
  try {
    c->get(url("/f"));
    FAIL() << "no Blocked";
  } catch (const Blocked& e) {
    EXPECT_THAT(e.what(), HasSubstr("(HTTP 429)"));
  }
  EXPECT_TRUE(stop_->is_set());
  auto log = fx_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().path, "/");  // the home page was visited before giving up
  EXPECT_LT(gate_->interval(), RateGate::MAX_INTERVAL);
}

TEST_F(Client, RefusalThenNetworkErrorsIsNoBlock) {
  auto c = client();
  // The last scripted answer repeats, so one refusal is followed by broken transfers only. The
  // result is then a network error, -1, and the run is not stopped.
  fx_.serve("/f", std::vector<FakeResponse>{FakeResponse::with_status(403), broken()});
  EXPECT_EQ(c->get(url("/f")).status, -1);
  EXPECT_FALSE(stop_->is_set());
}

TEST_F(Client, StopDuringThePauseAfterARefusalCancels) {
  auto c = client();
  fx_.serve("/f", FakeResponse::with_status(403));
  // The first request goes out without a sleep, so this fires in the pause after the 403. The home
  // page is visited after that pause, hence the zero visits below.
  clock_.on_sleep([this](double, double) { stop_->set(); });
  EXPECT_THROW(c->get(url("/f")), Cancelled);
  EXPECT_EQ(fx_.count("/f"), 1u);
  EXPECT_EQ(fx_.count("/"), 0u);
}

TEST_F(Client, StopEndsARequestInFlight) {
  auto c = client();
  // The handler may still be running when the client has given up: what it uses is its own,
  // and the test waits for it to leave before the body ends.
  auto release = std::make_shared<util::Event>();
  auto left = std::make_shared<util::Event>();
  fx_.handle("/slow", [release, left](const testing::LoggedRequest&) {
    release->wait(std::chrono::seconds(20));
    left->set();
    return FakeResponse::ok("late");
  });
  // Stops only once the server has logged the request, so that the cancel hits a transfer in
  // flight and not the wait before it.
  std::thread stopper([&] {
    while (fx_.count("/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_->set();
  });
  EXPECT_THROW(c->get(url("/slow")), Cancelled);
  // Frees the handler, which would otherwise sit out its 20 seconds. The wait on left below then
  // shows that it has got past its last use of the two events.
  release->set();
  stopper.join();
  EXPECT_TRUE(left->wait(std::chrono::seconds(20)));
}

TEST_F(Client, JsonAfterTheHomePageVisitAndItsCookie) {
  auto c = client();
  // The byte E9 is a Latin-1 accented letter and not valid UTF-8 here. The answer must still
  // parse, so the client puts U+FFFD, the bytes EF BF BD, in its place.
  fx_.serve("/api/list", FakeResponse::json("{\"rows\": [1, 2], \"name\": \"caf\xE9\"}"));
  auto j = c->get_json(url("/api/list"));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["rows"].size(), 2u);
  EXPECT_EQ((*j)["name"], "caf\xEF\xBF\xBD");  // the invalid byte replaced
  EXPECT_TRUE(fx_.requests_to("/api/list").at(0).has_cookie(FakeExchange::COOKIE_NAME, FakeExchange::COOKIE_VALUE));
  EXPECT_EQ(fx_.count("/"), 1u);
  c->get_json(url("/api/list"));
  EXPECT_EQ(fx_.count("/"), 1u);  // visited once

  fx_.serve("/api/text", FakeResponse::json("not json"));
  fx_.serve("/api/page", FakeResponse::html());
  fx_.serve("/api/empty", FakeResponse::json(""));
  EXPECT_EQ(c->get_json(url("/api/text")), std::nullopt);
  EXPECT_EQ(c->get_json(url("/api/page")), std::nullopt);
  EXPECT_EQ(c->get_json(url("/api/empty")), std::nullopt);
  EXPECT_THAT(log_.messages(), ElementsAre("Non-JSON response from " + url("/api/text")));
}

TEST_F(Client, WithoutTheHomePageVisitTheApiRefuses) {
  auto c = client(4.0);
  fx_.serve("/api/list", FakeResponse::json("[]"));
  // A plain get skips the visit; the refusal's own visit fetches the cookie.
  Fetched f = c->get(url("/api/list"));
  EXPECT_EQ(f.body, std::optional<std::string>("[]"));
  auto api = fx_.requests_to("/api/list");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_FALSE(api[0].has_cookie(FakeExchange::COOKIE_NAME, FakeExchange::COOKIE_VALUE));
}

TEST_F(Client, HomePageVisitFailureIsLoggedAndCountsAsDone) {
  NSEClient c(1.5, 5, std::make_shared<RateGate>(0.05, stop_, clock_), "http://127.0.0.1:1");
  c.warm_up();
  // A failed visit still counts as made, so that an unreachable home page does not cost another
  // visit before each API call.
  EXPECT_TRUE(c.warmed());
  ASSERT_EQ(log_.messages().size(), 1u);
  EXPECT_THAT(log_.messages()[0], HasSubstr("Home page visit failed: "));
}

// ---- An exchange that cannot be reached ----

TEST_F(Client, AnUnreachableExchangeIsProbedOnceThenEachFetchTriesOnce) {
  struct Case {
    std::string base;
    std::string reason;
  } cases[] = {
      {testing::closed_port_base(), "connection refused"},
      // A plain HTTP server behind an https address: the handshake cannot succeed.
      {"https://127.0.0.1:" + std::to_string(fx_.port()), "TLS handshake failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    log_.clear();
    // A new gate for each case: the old one still remembers that nothing answered, and the first
    // fetch here would then try only once.
    auto c = client();
    double t0 = clock_.monotonic();
    Fetched first = c->get_file(k.base + "/a.csv.zip");
    EXPECT_EQ(first.status, -1);
    EXPECT_TRUE(first.unreachable);
    EXPECT_EQ(first.reason, k.reason);
    // The first fetch keeps its tries and pauses: the connection may come back meanwhile.
    EXPECT_EQ(log_.messages().size(), 5u);
    EXPECT_GE(clock_.monotonic() - t0, 3 + 6 + 9 + 12 + 15);
    EXPECT_TRUE(gate_->unreachable());

    // The first fetch logged five tries. The gate now knows that nothing answers, so this fetch
    // adds one line, six in all, and does not pause.
    t0 = clock_.monotonic();
    Fetched second = c->get(k.base + "/b.csv.zip");
    EXPECT_TRUE(second.unreachable);
    EXPECT_EQ(second.reason, k.reason);
    EXPECT_EQ(log_.messages().size(), 6u) << "one try";
    EXPECT_LT(clock_.monotonic() - t0, 1.0) << "no pause";
  }
}

TEST_F(Client, OtherFetchesWaitForTheProbeAndTryOnce) {
  const std::string base = testing::closed_port_base();
  auto first = client();
  NSEClient second(1.5, 5, gate_, fx_.nse_www());
  std::optional<Fetched> a, b;
  // Either thread may reach the shared gate first. The sum is the same: five tries for the fetch
  // that probes and one for the other, which waits for the outcome.
  std::thread t([&] { b = second.get_file(base + "/b.csv.zip"); });
  a = first->get_file(base + "/a.csv.zip");
  t.join();
  EXPECT_TRUE(a->unreachable);
  EXPECT_TRUE(b->unreachable);
  EXPECT_EQ(log_.messages().size(), 5u + 1u) << "one fetch probes, the other tries once";
}

TEST_F(Client, OnceTheRunWasAnsweredAnUnreachedTryKeepsItsRetries) {
  auto c = client();
  // One answer is enough for the gate to count the exchange as reached. Later failures are then
  // taken for passing trouble, so two fetches log 2 x 5 = 10 tries.
  fx_.serve("/f", FakeResponse::ok("x"));
  ASSERT_EQ(c->get(url("/f")).status, 200);
  const std::string base = testing::closed_port_base();
  for (const char* path : {"/a.csv.zip", "/b.csv.zip"}) {
    Fetched f = c->get_file(base + path);
    EXPECT_EQ(f.status, -1);
    EXPECT_FALSE(f.unreachable);
  }
  EXPECT_EQ(log_.messages().size(), 10u);
  EXPECT_FALSE(gate_->unreachable());
}

TEST_F(Client, ADroppedConnectionIsANetworkErrorThatIsTriedAgain) {
  auto c = client();
  const std::string body(5000, 'x');
  fx_.serve("/f.csv.zip", std::vector<FakeResponse>{testing::dropped_answer(body, 1000), FakeResponse::ok(body)});
  Fetched f = c->get_file(url("/f.csv.zip"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, body);
  EXPECT_EQ(fx_.count("/f.csv.zip"), 2u);
  EXPECT_FALSE(f.unreachable);
}

// ---- The memory of the bodies in flight ----

using Take = BodyLease::Take;

// Leases wait for real threads, so their deadline is on the real clock; it is far off and only
// ends a test that hangs.
std::chrono::steady_clock::time_point in_20s() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

TEST(BodyBudget, ABodyWaitsForRoomThatABodyOnAnotherThreadGivesBack) {
  auto budget = std::make_shared<BodyBudget>(100);
  util::Event taken;
  std::thread other([&] {
    // 80 of 100 are taken here, so the 60 asked for below do not fit (140) until this lease is
    // destroyed at the end of the lambda.
    BodyLease lease(budget);
    ASSERT_EQ(lease.grow(80, nullptr, in_20s()), Take::ok);
    taken.set();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });  // the lease ends with the thread
  ASSERT_TRUE(taken.wait(std::chrono::seconds(20)));
  BodyLease mine(budget);
  EXPECT_EQ(mine.grow(60, nullptr, in_20s()), Take::ok);
  other.join();
  EXPECT_EQ(budget->in_use(), 60u);
  EXPECT_EQ(budget->peak(), 80u);
  mine.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, BodiesThatWaitOnEachOtherEndWithOneGivingUp) {
  auto budget = std::make_shared<BodyBudget>(100);
  std::atomic<int> both{0};
  Take got[2];
  auto body = [&](int i) {
    BodyLease lease(budget);
    ASSERT_EQ(lease.grow(50, nullptr, in_20s()), Take::ok);
    // A barrier: neither thread asks for more until both hold 50 and the budget is full. Each then
    // wants 30 that only the other can give back, so two patient waiters would never end.
    ++both;
    while (both < 2) std::this_thread::yield();
    // The thread that gives up returns and its lease ends, which frees 50 and lets the other reach
    // 50 + 30 = 80.
    got[i] = lease.grow(30, nullptr, in_20s());
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_EQ((got[0] == Take::ok) + (got[1] == Take::ok), 1) << "one gives up, the other gets its room";
  EXPECT_LE(budget->peak(), 100u);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, NoRoomComesWhenNobodyElseHoldsAnyOrTheRunStops) {
  auto budget = std::make_shared<BodyBudget>(100);
  BodyLease alone(budget);
  EXPECT_EQ(alone.grow(40, nullptr, in_20s()), Take::ok);
  // 40 + 70 = 110 exceeds 100, and no other lease holds room that could come back, so waiting
  // would be pointless. The failed request leaves the 40 already held untouched.
  EXPECT_EQ(alone.grow(70, nullptr, in_20s()), Take::no_room);
  EXPECT_EQ(alone.held(), 40u);

  util::Event stop;
  stop.set();
  util::Event taken, done;
  std::thread other([&] {
    BodyLease lease(budget);
    // Now 40 + 50 = 90 are in use and this lease could still give room back, so a request for 20
    // would wait; the stop event set above turns that wait into cancelled.
    ASSERT_EQ(lease.grow(50, nullptr, in_20s()), Take::ok);
    taken.set();
    done.wait(std::chrono::seconds(20));
  });
  ASSERT_TRUE(taken.wait(std::chrono::seconds(20)));
  BodyLease waiting(budget);
  EXPECT_EQ(waiting.grow(20, &stop, in_20s()), Take::cancelled);
  done.set();
  other.join();
  alone.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST_F(Client, ABodyWithoutRoomInTheRunsBudgetIsRefusedWhileReceivedAndNotAskedAgain) {
  ClientLimits limits;
  // One MiB has room for the 300000 bytes of the small file but not for the 3 MiB of the big one.
  limits.budget = std::make_shared<BodyBudget>(1 << 20);
  gate_ = std::make_shared<RateGate>(0.05, stop_, clock_, 7);
  NSEClient c(1.5, 5, gate_, fx_.nse_www(), limits);
  fx_.serve("/small.csv", FakeResponse::ok(std::string(300000, 'x')));
  fx_.serve("/big.csv", testing::oversized_answer("H\n", "row,1\n", 3 << 20));
  {
    // A body holds its room while the caller holds the answer.
    Fetched small = c.get_file(url("/small.csv"));
    EXPECT_EQ(small.status, 200);
    EXPECT_GE(limits.budget->in_use(), 300000u);
  }
  EXPECT_EQ(limits.budget->in_use(), 0u);
  Fetched big = c.get_file(url("/big.csv"));
  EXPECT_EQ(big.status, -1);
  EXPECT_TRUE(big.over_budget);
  EXPECT_FALSE(big.too_large);
  EXPECT_EQ(fx_.count("/big.csv"), 1u);
  EXPECT_THAT(log_.messages().back(), HasSubstr("No room for the answer on " + url("/big.csv")));
  EXPECT_LE(limits.budget->peak(), limits.budget->limit());
  // big is still alive here, so the room taken for the part already received was given back at the
  // refusal.
  EXPECT_EQ(limits.budget->in_use(), 0u);
}

}  // namespace
}  // namespace kestrix::nse_client
