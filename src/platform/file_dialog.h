// The host's own open and save dialogs for show files and exports: zenity here, and the
// Windows PowerShell script and macOS AppleScript as pure builders. Every value goes to the
// tool as one argument or as a quoted literal, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/host_ui.h"

namespace platform {

using common::DialogOutcome;
using common::DialogPlaces;
using common::DialogRequest;
using common::DialogStatus;

constexpr auto DIALOG_TIMEOUT = std::chrono::seconds{900};

// The folder and the proposed name the dialog opens with.
struct DialogPlan {
    std::filesystem::path folder;
    std::string name;
};
DialogPlan plan_dialog(const DialogRequest& request, const DialogPlaces& places);

// zenity --file-selection --file-filter="LRK | *.lrk" and, for save, --save
// --confirm-overwrite --filename=<folder>/<name>; for open --filename=<folder>/.
std::vector<std::string> zenity_command(const DialogRequest& request, const DialogPlan& plan);

// The Windows Forms dialog over an invisible top-most owner; writes the chosen file name.
std::string powershell_dialog_script(const DialogRequest& request, const DialogPlan& plan);
// powershell -NoProfile -STA -Command <script>.
std::vector<std::string> powershell_dialog_command(const DialogRequest& request, const DialogPlan& plan);

// POSIX path of (choose file name ...) for save, of (choose file ...) for open.
std::string applescript_dialog(const DialogRequest& request, const DialogPlan& plan);
// osascript -e <expression>.
std::vector<std::string> osascript_dialog_command(const DialogRequest& request, const DialogPlan& plan);

// A saved path gets ".<ext>" unless it already ends so (any letter case).
std::string with_extension(const std::string& path, const std::string& extension);

// Shows the dialog of this system and returns the chosen path; nullopt when cancelled, when
// the tool fails, is missing or runs out of time (900 s), or answers nothing. Blocks the
// calling thread meanwhile.
std::optional<std::string> native_file_dialog(const DialogRequest& request, const DialogPlaces& places);

// As native_file_dialog, but one dialog at a time for the whole process (a second request
// while one is open is answered busy at once), and a computer without a dialog program or a
// display is answered unavailable instead of cancelled.
DialogOutcome file_dialog(const DialogRequest& request, const DialogPlaces& places);

// Why this computer cannot show the dialog: no display, or no dialog program. nullopt when it
// can.
std::optional<std::string> dialog_unavailable();

// The argument list for this system's dialog tool.
std::vector<std::string> dialog_command(const DialogRequest& request, const DialogPlan& plan);

// Runs argv[0] (looked up on PATH) with its arguments and no shell, standard input and errors
// on /dev/null; its output when it exits with status 0 within limit, else nullopt (a late
// tool is killed).
std::optional<std::string> run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace platform
