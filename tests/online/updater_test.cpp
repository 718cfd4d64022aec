// The version key that compares every version text of the program, the User-Agent text, and the
// plain requests to the maker's site.
#include "kestrix/online/updater.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_website.hpp"

namespace kestrix::updater {
namespace {

using json = nlohmann::ordered_json;
using testing::FakeResponse;
using testing::FakeWebsite;

// Expected keys are digit texts, not integers, which lets a part be longer than any built-in
// number type.
std::vector<std::string> parts(std::initializer_list<const char*> p) { return {p.begin(), p.end()}; }

TEST(VersionKey, ReadsEveryFormOfVersionText) {
  struct Case {
    json value;
    std::vector<std::string> key;
  };
  // Spaces and leading v's are dropped, the text is split at the dots, and each piece keeps only
  // its digits without leading zeros: "24-beta2" gives 242 and an empty piece gives 0. Short keys
  // are filled up to four parts, longer ones keep their extra parts. The number 1.10 is the same
  // double as 1.1, so it reads as 1 and 1, unlike the text "1.10". Null and true give zeros, not
  // an error.
  const Case cases[] = {
      {"1.3.24", parts({"1", "3", "24", "0"})},
      {" v1.3.25 ", parts({"1", "3", "25", "0"})},
      {"vv2", parts({"2", "0", "0", "0"})},
      {"V1.4", parts({"1", "4", "0", "0"})},
      {"1.3.024", parts({"1", "3", "24", "0"})},
      {"1.10", parts({"1", "10", "0", "0"})},
      {"1.3.24-beta2", parts({"1", "3", "242", "0"})},
      {"1..3", parts({"1", "0", "3", "0"})},
      {"1.3.24.0.1", parts({"1", "3", "24", "0", "1"})},
      {"", parts({"0", "0", "0", "0"})},
      {"1.123456789012345678901234567890", parts({"1", "123456789012345678901234567890", "0", "0"})},
      {"1.\u0663", parts({"1", "0", "0", "0"})},  // only ASCII digits count
      {2, parts({"2", "0", "0", "0"})},
      {1.10, parts({"1", "1", "0", "0"})},  // a JSON number reads as it prints
      {nullptr, parts({"0", "0", "0", "0"})},
      {true, parts({"0", "0", "0", "0"})},
  };
  for (const auto& c : cases) EXPECT_EQ(version_key(c.value).parts, c.key) << c.value.dump();
}

TEST(VersionKey, OrdersNumbersByValueAndLongerKeysAfterTheirBeginning) {
  EXPECT_GT(version_key("1.10"), version_key("1.9"));
  // Follows from joining the digits: 242 is greater than 24, so a beta ranks above the release
  // with the same number.
  EXPECT_GT(version_key("1.3.24-beta2"), version_key("1.3.24"));
  // The first four parts are equal, 1, 3, 24 and 0, and the key with a fifth part comes later.
  EXPECT_GT(version_key("1.3.24.0.1"), version_key("1.3.24"));
  EXPECT_GT(version_key(json(2)), version_key("1.3.24"));
  EXPECT_EQ(version_key("1.3.024"), version_key("v1.3.24"));
  EXPECT_LT(version_key("1.3.9"), version_key("1.3.10"));
  // Compared as plain text the nines would win, as 9 sorts after 1; the number with more digits
  // has to be the greater one.
  EXPECT_GT(version_key("1.123456789012345678901234567890"), version_key("1.99999999999999999999999999999"));
  // Leading zeros must be gone before lengths are compared: the long part is just 9, which is less
  // than 10.
  EXPECT_LT(version_key("1.00000000000000000000000000000009"), version_key("1.10"));
}

TEST(UserAgent, IsTheProductNameWithDashesAndTheVersion) {
  EXPECT_EQ(user_agent(), "Corvantis-Daybook/1.3.24");
}

TEST(MakerRequests, GetAndPostSendOnlyTheirOwnHeadersAndReturnAnyStatus) {
  FakeWebsite site;
  site.serve("/g", FakeResponse::with_status(500, "broken"));
  site.serve("/p", FakeResponse::with_status(302));
  const HttpAnswer got = https_get(site.url("/g"));
  // An error status is returned like any other answer; the caller has to look at it, as nothing is
  // thrown.
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "broken");
  const HttpAnswer posted = https_post(site.url("/p"), "{\"a\": 1}", "text/plain;charset=utf-8");
  // This 302 has no Location header, so there is nowhere to go and it comes back as the answer.
  EXPECT_EQ(posted.status, 302);  // not followed
  const auto g = site.requests_to("/g").at(0);
  EXPECT_EQ(g.header("User-Agent"), "Corvantis-Daybook/1.3.24");
  // A closed list of names: any other header in the request, such as Accept, fails the test and is
  // printed with its value.
  for (const auto& [name, value] : g.headers)
    EXPECT_TRUE(name == "Host" || name == "User-Agent" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
                name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        << name << ": " << value;
  const auto p = site.requests_to("/p").at(0);
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.body, "{\"a\": 1}");
  EXPECT_EQ(p.header("Content-Type"), "text/plain;charset=utf-8");
  EXPECT_EQ(p.header("User-Agent"), "Corvantis-Daybook/1.3.24");
}

TEST(MakerRequests, RedirectionsFollowOnlyTheSchemeOfTheRequest) {
  FakeWebsite site;
  FakeResponse to_http = FakeResponse::with_status(302);
  // The target uses the same scheme as the request, so it is followed and the caller sees only the
  // final 200.
  to_http.headers.emplace_back("Location", site.url("/target"));
  site.serve("/moved", to_http);
  site.serve("/target", FakeResponse::ok("here"));
  const HttpAnswer a = https_get(site.url("/moved"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "here");
  FakeResponse to_other = FakeResponse::with_status(302);
  // A change of scheme is refused with an exception; the caller does not get the 302 as an answer.
  to_other.headers.emplace_back("Location", "ftp://127.0.0.1/x");
  site.serve("/away", to_other);
  EXPECT_THROW(https_get(site.url("/away")), std::runtime_error);
}

TEST(MakerRequests, NoAnswerThrowsWithTheTransferError) {
  try {
    https_get(testing::closed_port_base() + "/x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The wording depends on the system and the transfer library, so only a text that is not empty
    // is required.
    EXPECT_NE(std::string(e.what()), "");
  }
}

}  // namespace
}  // namespace kestrix::updater
