/*
 * Makes the install ID, builds the usage record and posts it. ping copies the settings it needs,
 * picks the target, then has payload build the record; payload goes through install_id first, so
 * an ID exists before anything is sent. The day is stamped only after an accepted answer, which
 * leaves a failed daily count free to be tried again the same day.
 */
#include "kestrix/online/usage.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <stdexcept>

#include "kestrix/logging.hpp"
#include "kestrix/platform/machine.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/json.hpp"

namespace kestrix::usage {
namespace {

using json = nlohmann::ordered_json;

const logging::Logger& _log() {
  static const logging::Logger logger = logging::get("kestrix.usage");
  return logger;
}

std::string _hex(const unsigned char* bytes, std::size_t n, bool upper) {
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// 32 lower-case hexadecimal digits of a new random (version 4) UUID.
std::string _random_uuid_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version and variant bits of the UUID and keeps the other bits random: 0xFF becomes
  // 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return _hex(b.data(), b.size(), false);
}

std::string _sha256_upper(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return _hex(md.data(), len, true);
}

bool _https(std::string_view url) { return url.starts_with("https://"); }

// The address of the count, or none when the chosen one is not https. The built-in address is
// used as it stands: only the test base can make it anything but https.
std::optional<std::string> _target(std::string_view url, const std::string& stored) {
  // A given url that is not https ends the search with none; it does not fall back on the stored
  // or built-in address.
  if (!url.empty()) return _https(url) ? std::optional<std::string>(url) : std::nullopt;
  if (!stored.empty()) return _https(stored) ? std::optional<std::string>(stored) : std::nullopt;
  return stats_url();
}

}  // namespace

Machine Machine::real() {
  return Machine{[] { return platform::machine_id(); }, [] { return platform::os_text(); }, updater::local_today};
}

std::string machine_guid(const Machine& machine) {
  try {
    return machine.machine_id ? machine.machine_id() : "";
  } catch (...) {
    return "";
  }
}

std::string make_id(std::string_view seed, const Machine& machine) {
  std::string s(seed);
  if (s.empty()) s = machine_guid(machine);
  if (s.empty()) s = _random_uuid_hex();
  // SHA-256 gives 64 digits, so the three cuts stay in range; a hash beginning 0123456789AB
  // becomes CV-0123-4567-89AB.
  const std::string h = _sha256_upper(std::string(SALT) + ":" + s);
  return fmt::format("CV-{}-{}-{}", h.substr(0, 4), h.substr(4, 4), h.substr(8, 4));
}

std::string install_id(config::SharedSettings& shared, const Machine& machine) {
  std::string id;
  shared.change_quietly([&](config::Settings& s) {
    if (!s.install_id.empty()) {
      id = s.install_id;
      return false;
    }
    // Made inside the locked step: two threads that each drew a random seed outside it would end
    // up with different IDs.
    s.install_id = id = make_id({}, machine);
    if (s.usage_first.empty()) s.usage_first = updater::iso_date(machine.today());
    return true;
  });
  return id;
}

json payload(config::SharedSettings& shared, std::string_view event, const Machine& machine) {
  // Called before the read below because install_id may change the record, which must not happen
  // inside that read.
  const std::string id = install_id(shared, machine);
  const std::string os = machine.os_text ? machine.os_text() : "";
  return shared.read([&](const config::Settings& s) {
    json formats = json::array();
    for (const auto& [key, on] : s.exports)
      if (on) formats.push_back(key);
    return json{{"id", id},
                {"event", event},
                {"version", VERSION},
                {"windows", os},
                {"first_seen", s.usage_first.empty() ? updater::iso_date(machine.today()) : s.usage_first},
                {"exchanges", s.enabled_exchanges()},
                {"formats", formats}};
  });
}

bool ping(config::SharedSettings& shared, std::string_view event, std::string_view url, std::optional<bool> sched_on,
          const Machine& machine) {
  try {
    struct Facts {
      bool on;
      std::string stats_url, sent;
    };
    const Facts f =
        shared.read([](const config::Settings& s) { return Facts{s.usage_stats, s.stats_url, s.usage_sent}; });
    if (!f.on) return false;
    const auto target = _target(url, f.stats_url);
    if (!target) return false;
    // Taken once before the request: an answer that comes after midnight stamps the day the count
    // began, so the new day's count stays due.
    const std::string today = updater::iso_date(machine.today());
    std::string ev(event);
    // Only "daily" is held back. Other events go out each time, yet an accepted one stamps the day
    // too, so a daily count later that day is skipped.
    if (ev == "daily" && f.sent == today) return false;
    if (ev == "daily" && f.sent.empty()) ev = "first_run";

    json record = payload(shared, ev, machine);
    if (sched_on) record["auto_update"] = *sched_on;
    const updater::HttpAnswer answer = updater::https_post(*target, util::dump(record), CONTENT_TYPE);
    // https_post follows no redirection, so a 302 is the counter's own answer and counts as
    // accepted, while a 404 or 500 leaves the day unstamped.
    const bool accepted = answer.status >= 200 && answer.status <= 399;
    if (accepted) shared.change_quietly([&](config::Settings& s) { s.usage_sent = today; });
    return accepted;
  } catch (const std::exception& e) {
    _log().info("User count skipped: {}", e.what());
  } catch (...) {
    _log().info("User count skipped: unknown error");
  }
  return false;
}

}  // namespace kestrix::usage
