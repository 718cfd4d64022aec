// The anonymous usage count: at most one small record a day to the maker's counter, under an
// install ID made one way from the machine's identity, unless the user switched the count off.
//
// The ID: "CV-" and three groups of four upper-case hexadecimal digits, the first 12 digits of
// SHA-256 over SALT, ":" and the seed (the machine's identity, else a random UUID). It is stored
// in the settings once made, so a PC keeps its ID; without a machine identity a lost settings
// file gives a new one.
//
// Any thread may call these; the record is reached through config::SharedSettings, and requests
// are made outside its lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/online/updater.hpp"

namespace kestrix::usage {

// Mixed into every install ID; another value gives other IDs for the same PC.
inline constexpr std::string_view SALT = "Brindlemoorvale-QXZ-Tamarifold";
inline constexpr std::string_view CONTENT_TYPE = "text/plain;charset=utf-8";

// What the count reads of the PC; tests replace each part.
struct Machine {
  std::function<std::string()> machine_id;  // "" when the PC has no identity
  std::function<std::string()> os_text;     // the "windows" value of the record
  updater::Today today = updater::local_today;

  static Machine real();
};

// The machine's identity; "" on any failure.
std::string machine_guid(const Machine& machine = Machine::real());
// The install ID of a seed: the seed when not empty, else the machine's identity, else the 32
// hexadecimal digits of a new random UUID.
std::string make_id(std::string_view seed = {}, const Machine& machine = Machine::real());
// The stored install ID, made and saved (with usage_first, unless that holds a date) the first
// time; the check and the store are one locked step. A failed save is ignored.
std::string install_id(config::SharedSettings& shared, const Machine& machine = Machine::real());
// The record sent to the counter, keys in order: id, event, version, windows, first_seen,
// exchanges, formats. Calls install_id.
nlohmann::ordered_json payload(config::SharedSettings& shared, std::string_view event,
                               const Machine& machine = Machine::real());
// Sends one count: nothing when the count is off, when the target given by url or
// Settings::stats_url does not begin "https://", or for a "daily" count on a day already
// accepted; a "daily" count before any accepted one is sent as "first_run". A status from 200 to
// 399 is accepted and stamps Settings::usage_sent. auto_update is added when sched_on is given.
// Failures are logged at info on "kestrix.usage" as "User count skipped: ..."; never throws.
bool ping(config::SharedSettings& shared, std::string_view event = "daily", std::string_view url = {},
          std::optional<bool> sched_on = std::nullopt, const Machine& machine = Machine::real());

}  // namespace kestrix::usage
