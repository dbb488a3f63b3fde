// What the show and the server ask of the host computer's own desktop: a notice and a file
// dialog. The entries wire the operating system's implementation (platform/host_ui.h); tests
// wire a recording fake.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace common {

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

// What a dialog came to: a chosen path, a cancel (or a failed or late tool), a refusal while
// another dialog is open, or no dialog at all on this computer (reason says why: no program,
// no display).
enum class DialogStatus { chosen, cancelled, busy, unavailable };
struct DialogOutcome {
    DialogStatus status = DialogStatus::cancelled;
    std::string path;     // chosen
    std::string reason;   // unavailable
};

// Threads: any; both calls are safe from any thread.
class HostUi {
public:
    virtual ~HostUi() = default;
    // Shows a notice in the background and returns at once; a notice that cannot be shown is
    // dropped.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // The host's open or save dialog, one at a time for the whole process; blocks the calling
    // thread until it is answered.
    virtual DialogOutcome pick_file(const DialogRequest& request, const DialogPlaces& places) = 0;
};

}  // namespace common
