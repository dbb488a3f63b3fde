/*
 * Turns a request for an open or save dialog into a command line for the host's dialog tool and
 * the tool's printed answer back into a path. file_dialog is the guarded way in: it checks that a
 * dialog can be shown, claims dialog_open and calls native_file_dialog. That one makes the start
 * folder, lets plan_dialog settle folder and name, runs the command and tidies the answer. The
 * PowerShell and AppleScript builders work from the same plan and only return text or arguments.
 */
#include "platform/file_dialog.h"

#include <atomic>

#include "common/text.h"
#include "platform/quoting.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_save(const DialogRequest& r) { return r.kind == "save"; }

std::atomic<bool> dialog_open{false};   // one dialog on the host's screen at a time

}  // namespace

// Folder and name are settled separately, the request's own values first, then the current file,
// then a fallback. With a current file of /shows/a.lrk and an empty request the plan is /shows and
// a.lrk; with a default_name of b.lrk the folder stays /shows and only the name changes.
DialogPlan plan_dialog(const DialogRequest& request, const DialogPlaces& places) {
    DialogPlan plan;
    if (!request.start_folder.empty()) plan.folder = request.start_folder;
    else if (places.current_file && !places.current_file->empty()) plan.folder = fs::path(*places.current_file).parent_path();
    // A current file without a directory part, such as "a.lrk", has an empty parent path, so the
    // show folder also steps in here.
    if (plan.folder.empty()) plan.folder = places.show_folder;
    if (!request.default_name.empty()) plan.name = request.default_name;
    else if (places.current_file && !places.current_file->empty()) plan.name = fs::path(*places.current_file).filename().string();
    if (plan.name.empty()) plan.name = "Untitled." + request.extension;
    return plan;
}

std::vector<std::string> zenity_command(const DialogRequest& request, const DialogPlan& plan) {
    std::vector<std::string> argv = {"zenity", "--file-selection",
                                     "--file-filter=" + upper_ascii(request.extension) + " | *." + request.extension};
    if (is_save(request)) {
        argv.insert(argv.end(), {"--save", "--confirm-overwrite", "--filename=" + plan.folder.string() + "/" + plan.name});
    } else {
        // The trailing slash marks the path as a folder to start in, not a file to select.
        argv.push_back("--filename=" + plan.folder.string() + "/");
    }
    return argv;
}

std::string powershell_dialog_script(const DialogRequest& request, const DialogPlan& plan) {
    const bool save = is_save(request);
    std::string s;
    s += "Add-Type -AssemblyName System.Windows.Forms\n";
    s += "Add-Type -AssemblyName System.Drawing\n";
    s += std::string("$d = New-Object System.Windows.Forms.") + (save ? "SaveFileDialog" : "OpenFileDialog") + "\n";
    s += "$d.Filter = " + ps_literal(request.filter) + "\n";
    s += "$d.DefaultExt = " + ps_literal(request.extension) + "\n";
    s += "$d.AddExtension = $true\n";
    s += "$d.InitialDirectory = " + ps_literal(plan.folder.string()) + "\n";
    s += "$d.FileName = " + ps_literal(save ? plan.name : "") + "\n";
    // An owned dialog stays in front of its owner, so a top-most owner lifts it above other
    // programs' windows.
    s += "$f = New-Object System.Windows.Forms.Form\n";
    s += "$f.TopMost = $true\n";
    s += "$f.ShowInTaskbar = $false\n";
    s += "$f.Opacity = 0\n";
    s += "$f.Size = New-Object System.Drawing.Size(0, 0)\n";
    s += "$f.StartPosition = 'CenterScreen'\n";
    s += "$f.Show()\n";
    // Cancelling writes nothing, and native_file_dialog reads empty output as no choice.
    s += "if ($d.ShowDialog($f) -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.Write($d.FileName) }\n";
    s += "$f.Close()\n";
    return s;
}

std::vector<std::string> powershell_dialog_command(const DialogRequest& request, const DialogPlan& plan) {
    // Windows Forms file dialogs need a single-threaded apartment, hence -STA.
    return {"powershell", "-NoProfile", "-STA", "-Command", powershell_dialog_script(request, plan)};
}

std::string applescript_dialog(const DialogRequest& request, const DialogPlan& plan) {
    std::string location = "default location (POSIX file " + applescript_string(plan.folder.string()) + ")";
    if (is_save(request))
        return "POSIX path of (choose file name with prompt " + applescript_string("Save " + request.label + " as") +
               " default name " + applescript_string(plan.name) + " " + location + ")";
    return "POSIX path of (choose file with prompt " + applescript_string("Open " + request.label) + " " + location + ")";
}

std::vector<std::string> osascript_dialog_command(const DialogRequest& request, const DialogPlan& plan) {
    return {"osascript", "-e", applescript_dialog(request, plan)};
}

std::string with_extension(const std::string& path, const std::string& extension) {
    std::string tail = "." + common::to_lower_ascii(extension);
    std::string lower = common::to_lower_ascii(path);
    // The size test comes first because the subtraction would wrap round for a path shorter than
    // the tail. With extension "lrk", "Show.LRK" is returned unchanged and "show.v2" becomes
    // "show.v2.lrk".
    if (lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0) return path;
    return path + "." + extension;
}

std::optional<std::string> native_file_dialog(const DialogRequest& request, const DialogPlaces& places) {
    std::error_code ec;
    // A failure here lands in ec and is not looked at: the dialog is still tried. The folder of
    // the current file is not created, even when the plan starts there.
    fs::create_directories(request.start_folder.empty() ? places.show_folder : request.start_folder, ec);
    DialogPlan plan = plan_dialog(request, places);
    auto out = run_capture(dialog_command(request, plan), DIALOG_TIMEOUT);
    if (!out) return std::nullopt;
    // The tool ends its answer with a line break, which must not become part of the path.
    std::string path = common::trim(*out);
    if (path.empty()) return std::nullopt;
    if (is_save(request)) path = with_extension(path, request.extension);
    return path;
}

DialogOutcome file_dialog(const DialogRequest& request, const DialogPlaces& places) {
    DialogOutcome outcome;
    if (auto why = dialog_unavailable()) {
        outcome.status = DialogStatus::unavailable;
        outcome.reason = *why;
        return outcome;
    }
    // exchange tests and claims the flag in one step, so two threads cannot both find it free.
    if (dialog_open.exchange(true)) {
        outcome.status = DialogStatus::busy;
        return outcome;
    }
    // Declared only after the claim succeeded: a caller turned away as busy must not clear the
    // flag of the dialog that is still open. The destructor also frees the flag when the dialog
    // call throws.
    struct Release {
        ~Release() { dialog_open = false; }
    } release;
    if (auto path = native_file_dialog(request, places)) {
        outcome.status = DialogStatus::chosen;
        outcome.path = *path;
    }
    // Without a path the outcome keeps the status it was constructed with.
    return outcome;
}

}  // namespace platform
