#include "app/gui/dialogs.hpp"

#include "app/gui/tk.hpp"

namespace kestrix::gui {
namespace {

class TkDialogs final : public Dialogs {
 public:
  explicit TkDialogs(Tk& tk) : tk_(tk) {}

  std::string message(Kind kind, const std::string& title, const std::string& text,
                      const std::string& parent) override {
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

 private:
  Tk& tk_;
};

}  // namespace

std::unique_ptr<Dialogs> tk_dialogs(Tk& tk) { return std::make_unique<TkDialogs>(tk); }

}  // namespace kestrix::gui
