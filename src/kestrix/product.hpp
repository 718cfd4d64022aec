// Product identity (version, names, the maker's addresses, About-box texts) and the run mode.
//
// The constants never change while the program runs. The maker's web addresses are functions:
// the environment variable KESTRIX_URL_WEBSITE, when set and not empty, replaces the whole web
// site base (scheme and host) so that tests never reach the network. Any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrix {

inline constexpr std::string_view VERSION = "1.3.24";
inline constexpr std::string_view APP_NAME = "Corvantis Daybook";
inline constexpr std::string_view PUBLISHER = "Corvantis LLP";
inline constexpr std::string_view INTERNAL_NAME = "KESTRIX_Tool";
inline constexpr std::string_view EXE_NAME = "Corvantis_Daybook";
inline constexpr std::string_view APP_ID = "{6F1C2E4B-8D3A-4B7E-9C21-5A0D3F7E8B14}";

// The maker's web site host; a reserved name until the real one is chosen.
inline constexpr std::string_view WEBSITE_HOST = "corvantis-daybook.example";

inline constexpr std::string_view NT8_DOWNLOAD_URL = "https://partner.corvantis-daybook.example/nt8/download";
inline constexpr std::string_view NT8_VIDEO_URL = "https://video.corvantis-daybook.example/nt8-download";
inline constexpr std::string_view COPYRIGHT = "Copyright \u00a9 2019-2026 Corvantis LLP";
inline constexpr std::string_view COMPANY_ADDRESS = "Corvantis LLP, India";
inline constexpr std::string_view COMPANY_ABOUT =
    "Corvantis LLP makes software tools for private traders and investors.";
inline constexpr std::string_view SUGGEST_EMAIL = "support@corvantis-daybook.example";
inline constexpr std::string_view TAGLINE =
    "Free software that downloads end-of-day files published by NSE and BSE to your PC and converts "
    "them for MetaStock, AmiBroker, NinjaTrader and more. Not affiliated with NSE or BSE. Corvantis LLP "
    "does not supply or redistribute market data.";

// "https://" + WEBSITE_HOST, no trailing slash, or the whole value of KESTRIX_URL_WEBSITE.
std::string website();
// website() + "/daybook/latest.json": the latest-version file.
std::string update_url();
// website() + "/daybook/news.json": the maker's messages file.
std::string news_url();
// The anonymous usage counter, "https://" + WEBSITE_HOST + "/daybook/count.php"; the test base
// of KESTRIX_URL_WEBSITE replaces its scheme and host too.
std::string stats_url();

namespace packaging {

// The three run modes, by their build_kind words.
inline constexpr std::string_view BUILD_NATIVE = "native";  // the program's own executable
inline constexpr std::string_view BUILD_FROZEN = "frozen";  // an executable marked at build time
inline constexpr std::string_view BUILD_PLAIN = "plain";    // anything else (tests, tools)

// The facts the run mode is read from; real() reads them from the running process.
struct RunFacts {
  bool compiled_marker = false;  // the running executable is the program's own EXE_NAME
  bool frozen_flag = false;      // the build was marked as a packaged executable
  std::filesystem::path exe;     // the running executable (/proc/self/exe)

  static RunFacts real();
};

// True in both packaged modes.
bool is_packaged(const RunFacts& facts = RunFacts::real());
bool is_compiled_build(const RunFacts& facts = RunFacts::real());
// The running process's executable.
std::filesystem::path exe_path(const RunFacts& facts = RunFacts::real());
// BUILD_NATIVE when the compiled marker is present (tested first), else BUILD_FROZEN when the
// frozen flag is set, else BUILD_PLAIN.
std::string_view build_kind(const RunFacts& facts = RunFacts::real());

}  // namespace packaging

using packaging::build_kind;
using packaging::exe_path;
using packaging::is_compiled_build;
using packaging::is_packaged;

}  // namespace kestrix
