// The Settings tab's rules that need no window: the format rows, the folder normalisation, the
// tab's first values from a settings record and what applying the tab makes of the record.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/store/config.hpp"

namespace kestrix::gui {

// The export formats the tab offers, in their order: format key, text of its tick.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FORMATS{{
    {"corvtool", "Corvantis Data Tool"},
    {"nt8", "NinjaTrader 8 ASCII (.txt)"},
    {"metastock", "MetaStock (MASTER / EMASTER / XMASTER)"},
    {"amibroker", "AmiBroker"},
    {"csv", "General CSV"},
}};

inline constexpr const char* CHOOSE_FOLDER_TITLE = "Choose the folder for your market data";

// A folder as the settings keep it: "/" separates parts; repeated "/", "." parts and a
// trailing "/" are dropped; a leading "/" and ".." parts stay; a relative path stays relative
// ("." when nothing else is left); "\" is an ordinary character. "" stays "".
std::string normalise_folder(std::string_view folder);

// What the tab shows, field by field, as the user left it (texts untrimmed).
struct TabValues {
  std::string data_dir, start_date, bse_start_date, speed, schedule_time;
  bool nse = true, bse = false, sme = false, indices = true, parallel = true, usage = true;
  std::vector<std::pair<std::string, bool>> formats;  // FORMATS order
  bool operator==(const TabValues&) const = default;
};

// The tab's first values from a record: absent exchanges give NSE ticked and BSE not, an unknown
// speed gives "Fast", any SME code in the series ticks SME, an absent format is ticked.
TabValues tab_values(const config::Settings& s);

// Copies the tab into the record, each field as a whole new value: an empty (trimmed) folder,
// date or time keeps the stored one; the exchanges become exactly NSE and BSE; the series the
// main-board codes, then the SME codes when ticked; the exports one entry per format. The time
// is stored as scheduler::normal_time gives it, and a time it refuses keeps the stored one;
// nothing else is validated.
void apply_tab(config::Settings& s, const TabValues& v);

}  // namespace kestrix::gui
