// The terms-of-use dialog: the formatted terms in a scrolled box, a tick that becomes available
// once the user has scrolled to the end, and "I agree - continue" that follows the tick.
// It saves nothing: the caller records the acceptance.
#pragma once

#include <functional>
#include <string>

namespace kestrix::gui {

class MainWindow;

class TermsDialog {
 public:
  // Fills the empty text box (a Tk path) with the text; render_terms unless a test hands in
  // another.
  using Render = std::function<void(MainWindow& w, const std::string& box)>;

  explicit TermsDialog(MainWindow& w, Render render = nullptr);
  // Builds the dialog ".terms" as a child of the (withdrawn) main window; it is shown at once.
  void build();
  // Local grab, then waits until the dialog window is destroyed; returns the result.
  bool wait();

  // The text box's scroll report: passed on to the scrollbar, then the gate opens at 0.995.
  void scrolled(const std::string& first, const std::string& last);
  // The accept button's command: with the tick set, accepts and closes.
  void accept();

  bool ok() const { return ok_; }

  const std::string win = ".terms";
  const std::string box = ".terms.body.text";
  const std::string bar = ".terms.body.bar";
  const std::string tick = ".terms.foot.tick";
  const std::string accept_button = ".terms.foot.row.ok";
  const std::string decline_button = ".terms.foot.row.no";
  const std::string agree = "::kestrix_terms_agree";
  const std::string hint = "::kestrix_terms_hint";

 private:
  MainWindow& w_;
  Render render_;
  bool ok_ = false;
};

// Writes the terms of use into the empty text box `box` with its tags.
void render_terms(MainWindow& w, const std::string& box);

// Shows the dialog and returns true only when the user accepted.
bool terms_dialog(MainWindow& w);

}  // namespace kestrix::gui
