#include "app/gui/dialogs.hpp"

#include <tcl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/gui/tk.hpp"

namespace kestrix::gui {
namespace {

class TkDialogs final : public Dialogs {
 public:
  explicit TkDialogs(Tk& tk) : tk_(tk) {}

  std::string message(Kind kind, const std::string& title, const std::string& text,
                      const std::string& parent) override {
    fit_wrap(text, parent);
    const char* icon = kind == Kind::error     ? "error"
                       : kind == Kind::warning ? "warning"
                       : kind == Kind::yesno   ? "question"
                                               : "info";
    return tk_.call({"tk_messageBox", "-parent", parent, "-icon", icon, "-title", title, "-message", text,
                     "-type", kind == Kind::yesno ? "yesno" : "ok"});
  }

  std::string choose_folder(const std::string& title, const std::string& initial,
                            const std::string& parent) override {
    Args a{"tk_chooseDirectory", "-parent", parent, "-title", title, "-mustexist", "0"};
    if (!initial.empty()) a.insert(a.end(), {"-initialdir", initial});
    return tk_.call(a);
  }

  std::vector<std::string> choose_files(const std::string& title, const std::string& parent) override {
    // The answer is a Tcl list: paths with blanks come braced, so it is split as a list.
    const std::string answer = tk_.call({"tk_getOpenFile", "-parent", parent, "-title", title, "-multiple", "1"});
    int count = 0;
    const char** items = nullptr;
    if (Tcl_SplitList(tk_.interp(), answer.c_str(), &count, &items) != TCL_OK)
      throw TclError(Tcl_GetStringResult(tk_.interp()));
    std::vector<std::string> paths(items, items + count);
    Tcl_Free(reinterpret_cast<char*>(items));
    return paths;
  }

 private:
  // Tk's box wraps its text at 3 inches and breaks a longer word (a file name, an address) in
  // the middle: the wrap length grows to the widest word, or line that is a path, up to three
  // quarters of the screen.
  void fit_wrap(const std::string& text, const std::string& parent) {
    const int base = static_cast<int>(number(tk_.call({"winfo", "pixels", parent, "3i"})));
    const int screen = static_cast<int>(number(tk_.call({"winfo", "screenwidth", parent})));
    int widest = 0;
    const auto measure = [&](std::string_view piece) {
      // A short piece always fits the 3 inches; only long ones are measured.
      if (piece.size() > 20)
        widest = std::max(widest, static_cast<int>(number(tk_.call(
                                      {"font", "measure", "TkCaptionFont", "-displayof", parent, std::string(piece)}))));
    };
    const std::string_view all = text;
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = std::min(all.find('\n', start), all.size());
      const std::string_view line = all.substr(start, end - start);
      // A line that is a path on its own stays whole, blanks in folder names included.
      if (line.starts_with('/')) measure(line);
      for (std::size_t w = 0; w < line.size();) {
        const std::size_t stop = std::min(line.find_first_of(" \t", w), line.size());
        measure(line.substr(w, stop - w));
        w = stop + 1;
      }
      start = end + 1;
    }
    const int wrap = std::min(std::max(base, widest + 4), screen * 3 / 4);
    // Above the box's own widgetDefault priority.
    tk_.call({"option", "add", "*Dialog.msg.wrapLength", std::to_string(wrap), "userDefault"});
  }

  Tk& tk_;
};

}  // namespace

std::unique_ptr<Dialogs> tk_dialogs(Tk& tk) { return std::make_unique<TkDialogs>(tk); }

}  // namespace kestrix::gui
