/*
 * Wraps one Tcl interpreter with Tk for calls in both directions. Outwards, call() evaluates a
 * list of words and turns a Tcl error into a TclError. Inwards, command() stores a callback in a
 * Slot, and dispatch() gets that slot back from Tcl and runs the callback. What a callback throws
 * ends in report(), which passes it to the handler if one is set.
 */
#include "app/gui/tk.hpp"

#include "kestrix/util/type_name.hpp"

#include <tcl.h>
#include <tk.h>

#include <charconv>
#include <cstdlib>
#include <typeinfo>

namespace kestrix::gui {

std::string short_type_name(const std::exception& e) { return util::short_type_name(typeid(e)); }

struct Tk::Slot {
  Tk* tk;
  Command fn;
};

namespace {

// A failed callback also returns TCL_OK, with an empty result. TCL_ERROR would let Tcl report the
// same failure again through bgerror.
int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* slot = static_cast<Tk::Slot*>(data);
  try {
    Args args;
    args.reserve(objc > 0 ? objc - 1 : 0);
    for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
    const std::string result = slot->fn(args);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
  } catch (const std::exception& e) {
    slot->tk->report(short_type_name(e), e.what());
    Tcl_ResetResult(interp);
  } catch (...) {
    slot->tk->report("unknown error", "");
    Tcl_ResetResult(interp);
  }
  return TCL_OK;
}

// Nothing to free: slots_ owns the slots, so a replaced command's slot stays until the Tk object
// goes.
void delete_slot(ClientData) {}

}  // namespace

Tk::Tk() {
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // Copied first, because the text belongs to the interpreter deleted next.
    const std::string why = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError("Tk cannot start: " + why);
  }
  // Tcl errors of bindings and timers: message and options dictionary.
  command("::kestrix_bgerror", [this](const Args& a) {
    report("TclError", a.empty() ? "" : a[0]);
    return std::string();
  });
  call({"interp", "bgerror", "", "::kestrix_bgerror"});
}

// Destroying the window can still run callbacks; slots_ is released only after this body.
Tk::~Tk() {
  if (!interp_) return;
  if (alive()) try_call({"destroy", "."});
  Tcl_DeleteInterp(interp_);
}

std::string Tk::call(const Args& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (const auto& w : words) {
    Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
    // The evaluation needs a reference held on each word, given back afterwards whether it
    // succeeded or not.
    Tcl_IncrRefCount(o);
    objs.push_back(o);
  }
  const int rc = Tcl_EvalObjv(interp_, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  for (auto* o : objs) Tcl_DecrRefCount(o);
  std::string result = Tcl_GetStringResult(interp_);
  if (rc == TCL_ERROR) throw TclError(result);
  return result;
}

std::string Tk::call(std::initializer_list<std::string_view> words) {
  Args v;
  v.reserve(words.size());
  for (auto w : words) v.emplace_back(w);
  return call(v);
}

std::string Tk::try_call(std::initializer_list<std::string_view> words) noexcept {
  try {
    return call(words);
  } catch (...) {
    return {};
  }
}

void Tk::command(const std::string& name, Command fn) {
  // Each slot is allocated separately, so its address stays valid for Tcl when the vector grows.
  slots_.push_back(std::make_unique<Slot>(Slot{this, std::move(fn)}));
  Tcl_CreateObjCommand(interp_, name.c_str(), dispatch, slots_.back().get(), delete_slot);
}

void Tk::report(const std::string& type, const std::string& message) {
  if (!on_error_) return;
  try {
    on_error_(type, message);
  } catch (...) {
    // The handler itself failed (a box that cannot be shown): nothing more can be done here.
  }
}

void Tk::main_loop() { Tk_MainLoop(); }

// Once the main window is destroyed, winfo itself raises an error, which counts as "no".
bool Tk::alive() {
  try {
    return call({"winfo", "exists", "."}) == "1";
  } catch (...) {
    return false;
  }
}

// The whole text must be used up: "0.5x" and "" both throw.
double number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) throw TclError("not a number: " + text);
  return v;
}

}  // namespace kestrix::gui
