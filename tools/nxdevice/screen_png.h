// nxdevice screen --png FILE: the handset's screen drawn as a person would
// see it (its size, resolution and orientation, the shown windows stacked as
// the device stacks them, the message box on top), written as a PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ce/screen.h"

namespace nxdevice {

// A message box as the screen journal recorded it.
struct ShownMessageBox {
  std::string caption;
  std::string text;
  std::string buttons;  // "ok", "okcancel", "yesno", ...
  std::string icon;     // "information", "warning", "error", "question" or empty
};

// What one picture shows; gathered from the device, or made up by a caller.
struct ScreenScene {
  ce::screen::Metrics metrics{240, 320, 96, ce::screen::Orientation::Portrait};
  // The topmost first, as ce::screen::TopLevelWindows gives them.
  std::vector<ce::screen::Window> windows;
  // GWL_STYLE of each window and control by handle value; a window missing
  // here is drawn with no style bits.
  std::vector<std::pair<uintptr_t, uint32_t>> styles;
  std::optional<ShownMessageBox> messageBox;
  std::string clock;  // "8:30", the title bar's right end
  std::string date;   // "Friday, December 11, 2026", on the home screen
};

// The attached device's screen now. The journal's last message box is on it
// while nothing was shown, hidden, changed or destroyed after it: the box is
// answered at once, so anything the screen did after it means it is gone.
ScreenScene currentScene();

// Draws `scene` and writes it to `file` through a temporary file in the same
// folder renamed over it, so a reader never meets half a picture. false and
// *why (the system's reason) when it cannot be written.
bool writeScenePng(const ScreenScene& scene, const std::string& file, std::string* why);

// The subcommand: draws the attached device's screen into `file`, says so on
// standard output; 0, or 2 with "nxdevice: cannot write the picture FILE: why".
int writeScreenPicture(const std::string& file);

}  // namespace nxdevice
