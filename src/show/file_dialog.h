// The host's own open and save dialogs for show files and exports: zenity here, and the
// Windows PowerShell script and macOS AppleScript as pure builders. Every value goes to the
// tool as one argument or as a quoted literal, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace show {

constexpr auto DIALOG_TIMEOUT = std::chrono::seconds{900};

struct DialogRequest {
    std::string kind = "open";   // "open" or "save"
    std::string label = "show";  // one of the program's fixed words
    std::string filter = "Cuelark show (*.lrk)|*.lrk";
    std::string extension = "lrk";
    std::string default_name;                 // empty: the current file's name, else "Untitled.<ext>"
    std::filesystem::path start_folder;       // empty: the current file's folder, else the show folder
};

// Where a dialog starts when the request leaves it open.
struct DialogPlaces {
    std::optional<std::string> current_file;
    std::filesystem::path show_folder;
};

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

// What a dialog came to: a chosen path, a cancel (or a failed or late tool), a refusal while
// another dialog is open, or no dialog at all on this computer (reason says why: no program,
// no display).
enum class DialogStatus { chosen, cancelled, busy, unavailable };
struct DialogOutcome {
    DialogStatus status = DialogStatus::cancelled;
    std::string path;     // chosen
    std::string reason;   // unavailable
};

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

}  // namespace show
