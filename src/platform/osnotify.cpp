/*
 * Shows desktop notices through notify-send and builds the command lines for Windows and macOS as
 * plain values. notify() hands the text to a detached thread, which runs the notify-send command
 * with a time limit. For a toast, toast_image() yields an optional URL, and toast_command() wraps
 * the XML document in a script and the script in an argument list. Text is cut first and escaped
 * or quoted afterwards.
 */
#include "common/mutex.h"
#include "platform/osnotify.h"

#include <pthread.h>

#include <mutex>
#include <thread>

#include "common/subprocess.h"
#include "common/text.h"
#include "platform/quoting.h"

namespace platform {
namespace {

common::Mutex icon_mutex;
std::filesystem::path icon_path GUARDED_BY(icon_mutex);   // only the toast uses it

// weakly_canonical resolves links in the part of the path that exists and accepts a missing tail;
// if it fails, the plain absolute path is used. Only ASCII letters are lowered.
std::filesystem::path resolved_lower(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    if (ec) abs = std::filesystem::absolute(p, ec);
    return std::filesystem::path(common::to_lower_ascii(abs.lexically_normal().string()));
}

void notify_linux(const std::string& title, const std::string& body) {
    common::run_program(notify_send_command(title, body), {.limit = NOTIFY_TIMEOUT});
}

}  // namespace

void set_icon(const std::filesystem::path& icon) {
    std::lock_guard lock(icon_mutex);
    icon_path = icon;
}

void notify(const std::string& title, const std::string& body) {
    try {
        // The strings are captured by copy because the detached thread can outlive the caller's
        // arguments.
        std::thread([title, body] {
            pthread_setname_np(pthread_self(), "osnotify");
            // An exception that left the thread function would end the whole process; the outer
            // try only covers starting the thread.
            try {
                notify_linux(title, body);
            } catch (...) {
                // A notice that cannot be shown is dropped.
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the notice is dropped.
    }
}

std::vector<std::string> notify_send_command(std::string_view title, std::string_view body) {
    return {"notify-send", common::cut_chars(title, NOTIFY_TEXT_MAX), common::cut_chars(body, NOTIFY_TEXT_MAX)};
}

std::string file_url(std::string_view absolute_path) {
    std::string path(absolute_path);
    for (char& c : path)
        if (c == '\\') c = '/';
    // A drive path ("C:/...") becomes "///C:/..."; a rooted one keeps its leading slash.
    bool drive = path.size() >= 2 && path[1] == ':' &&
                 ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    std::string out = drive ? "file:///" : "file:";
    static const char* HEX = "0123456789ABCDEF";
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // The colon is kept only as the second character of a drive path; anywhere else it becomes
        // "%3A".
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || (drive && i == 1);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            // Each remaining byte becomes two hexadecimal digits: a space is 0x20, so 2 and 0 give
            // "%20". A UTF-8 letter of two bytes gives two such groups. The unsigned type keeps
            // the index from going negative.
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool in_temp_folder(const std::filesystem::path& path, const std::filesystem::path& temp_dir) {
    if (path.empty() || temp_dir.empty()) return false;
    auto p = resolved_lower(path);
    auto t = resolved_lower(temp_dir);
    auto pi = p.begin();
    // Whole path components are compared, so "/tmpfiles/a.png" is not inside "/tmp", as a plain
    // text prefix would suggest. The temporary folder itself counts as inside.
    for (auto ti = t.begin(); ti != t.end(); ++ti, ++pi) {
        if (ti->empty()) continue;   // the trailing separator of "C:/Temp/"
        if (pi == p.end() || *pi != *ti) return false;
    }
    return true;
}

std::optional<std::string> toast_image(const std::filesystem::path& icon, const std::filesystem::path& temp_dir) {
    std::error_code ec;
    // With the error code passed in, an icon that cannot be examined gives false instead of
    // throwing.
    if (icon.empty() || !std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
    if (in_temp_folder(icon, temp_dir)) return std::nullopt;
    return file_url(std::filesystem::absolute(icon, ec).string());
}

std::string toast_xml(std::string_view title, std::string_view body, const std::optional<std::string>& image_url) {
    std::string xml = "<toast><visual><binding template=\"ToastGeneric\">";
    // The cut comes before the escaping: the limit then counts the reader's characters, and an
    // entity such as "&amp;" cannot be split.
    xml += "<text>" + xml_escape(common::cut_chars(title, NOTIFY_TEXT_MAX)) + "</text>";
    xml += "<text>" + xml_escape(common::cut_chars(body, NOTIFY_TEXT_MAX)) + "</text>";
    if (image_url) xml += "<image placement=\"appLogoOverride\" src=\"" + xml_escape(*image_url) + "\"/>";
    xml += "</binding></visual></toast>";
    return xml;
}

std::string toast_script(std::string_view toast_document) {
    std::string s;
    // Naming the two Windows Runtime types loads them, so these lines must precede the ones that
    // use them; their output goes to $null.
    s += "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime] > $null\n";
    s += "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
         "ContentType = WindowsRuntime] > $null\n";
    s += "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n";
    s += "$xml.LoadXml(" + ps_literal(toast_document) + ")\n";
    s += "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n";
    s += "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(" + ps_literal(AUMID) +
         ").Show($toast)\n";
    return s;
}

std::vector<std::string> toast_command(std::string_view title, std::string_view body,
                                       const std::optional<std::string>& image_url) {
    // The script travels encoded, so its newlines and quotes need no quoting on the command line.
    return {"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
            encode_command(toast_script(toast_xml(title, body, image_url)))};
}

std::vector<std::string> osascript_command(std::string_view title, std::string_view body) {
    // Both texts are cut before they are quoted, so the cut cannot remove a closing quote or split
    // an escape.
    std::string line = "display notification " + applescript_string(common::cut_chars(body, MAC_BODY_MAX)) +
                       " with title " + applescript_string(common::cut_chars(title, NOTIFY_TEXT_MAX));
    return {"osascript", "-e", line};
}

}  // namespace platform
