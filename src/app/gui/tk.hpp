// The one place that talks to the Tcl/Tk interpreter.
//
// Every Tk call is an argument vector evaluated with Tcl_EvalObjv: no text from outside (a
// folder, a title, a report) is ever formatted into a script, so "[", "$" and "{" stay text.
// C++ callbacks registered as Tcl commands catch every exception and hand it to the error
// handler; none crosses Tcl's C frames. Tcl errors raised in bindings and timers reach the same
// handler through "interp bgerror".
//
// Thread: a Tk object and everything it creates belong to the thread that made it.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace kestrix::gui {

// A Tcl error: the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of an exception's type as the user sees it: demangled, without namespaces.
std::string short_type_name(const std::exception& e);

using Args = std::vector<std::string>;

class Tk {
 public:
  // Called with the short type name and the message of an error that escaped a callback.
  using ErrorHandler = std::function<void(const std::string& type, const std::string& message)>;
  // Arguments after the command's name; the returned text becomes the command's result.
  using Command = std::function<std::string(const Args& args)>;

  // A fresh interpreter with Tk loaded and its main window "." made. Throws TclError when Tk
  // cannot start (no display).
  Tk();
  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  // Runs the command word by word and returns its result. Throws TclError on a Tcl error.
  std::string call(const Args& words);
  std::string call(std::initializer_list<std::string_view> words);
  // As call, but a Tcl error is swallowed and gives "".
  std::string try_call(std::initializer_list<std::string_view> words) noexcept;

  // Registers `fn` as the Tcl command `name` (replacing any command of that name).
  void command(const std::string& name, Command fn);
  // The handler of escaped errors; until one is set, such errors are dropped.
  void on_error(ErrorHandler handler) { on_error_ = std::move(handler); }
  // Hands an error to the handler, as an escaping callback error would.
  void report(const std::string& type, const std::string& message);

  // Tk's main loop; returns when the main window has been destroyed.
  void main_loop();
  // Whether the main window still exists.
  bool alive();

  Tcl_Interp* interp() const { return interp_; }

 public:
  struct Slot;  // one registered command; public for the C callback only

 private:
  Tcl_Interp* interp_ = nullptr;
  ErrorHandler on_error_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Number of a Tcl result ("1.5" -> 1.5). Throws TclError when the text is no number.
double number(const std::string& text);

}  // namespace kestrix::gui
