// Window messages as text, for the run-control tests.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "app/gui/window.hpp"

namespace kestrix::gui {

// A message as one line of text: its tag, then its fields.
inline std::string text(const WindowMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Progress>) return "p " + v.text + " " + std::to_string(v.i) + "/" + std::to_string(v.n);
        else if constexpr (std::is_same_v<T, msg::Log>) return "log " + v.text;
        else if constexpr (std::is_same_v<T, msg::Say>) return "say " + v.text;
        else if constexpr (std::is_same_v<T, msg::Err>) return "err " + v.text;
        else if constexpr (std::is_same_v<T, msg::XDone>) return "x_done " + v.exchange;
        else if constexpr (std::is_same_v<T, msg::AllDone>) return "all_done";
        else if constexpr (std::is_same_v<T, msg::ClockOff>) return "clock_off " + v.status;
        else if constexpr (std::is_same_v<T, msg::Done>) return "done " + v.result.dump();
        else return "other";
      },
      m);
}

}  // namespace kestrix::gui
