// Until the Settings tab and the Log tab are built: the least the tools need of them.
#include "app/gui/window.hpp"

namespace kestrix::gui {

bool MainWindow::need_folder() { return !s.snapshot().data_dir.empty(); }
void MainWindow::apply_settings() {}
void MainWindow::say(const std::string& text) { msgs->put(msg::Say{text}); }
bool MainWindow::schedule_on() { return scheduler::query(services().sys).ok; }

}  // namespace kestrix::gui
