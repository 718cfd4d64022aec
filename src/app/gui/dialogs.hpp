// Message boxes and choosers of the window, behind one interface so that tests can script the
// user's answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrix::gui {

class Tk;

class Dialogs {
 public:
  enum class Kind { info, warning, error, yesno };
  virtual ~Dialogs() = default;
  // Shows a modal box over `parent` and returns the button pressed ("ok", "yes", "no").
  virtual std::string message(Kind kind, const std::string& title, const std::string& text,
                              const std::string& parent = ".") = 0;
  // The folder chooser; "" when the user cancelled.
  virtual std::string choose_folder(const std::string& title, const std::string& initial,
                                    const std::string& parent = ".") = 0;
  // The chooser of several existing files, without a file-type filter; the chosen paths in the
  // chooser's order, none when the user cancelled.
  virtual std::vector<std::string> choose_files(const std::string& title, const std::string& parent = ".") = 0;
};

// Tk's own boxes and chooser in the interpreter of `tk`, which must outlive the result.
std::unique_ptr<Dialogs> tk_dialogs(Tk& tk);

}  // namespace kestrix::gui
