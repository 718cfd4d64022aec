// The window program: started when the program is run without an option.
#pragma once

namespace kestrix::gui {

class MainWindow;

// Loads the settings, sets up the log, asks for the terms of use when they are due, builds the
// window and runs Tk's main loop on the calling thread until the window is closed. Returns at
// once when the user declines the terms. Errors before the main loop reach the caller.
void gui();

// Start-up of an existing window state up to the main loop: title, size, icon, the daily
// task's repointing, theme, terms gate, widgets and the closing start-up sequence. Returns
// false when the user declined the terms (the main window is then destroyed and the settings
// are not saved).
bool open_window(MainWindow& w);

}  // namespace kestrix::gui
