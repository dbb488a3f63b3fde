/*
 * Shows desktop notices without holding up the caller, and builds the command lines that show one
 * on Linux, Windows and macOS. notify copies its texts into a detached thread, which runs
 * notify-send through run_quiet with a time limit; failures are dropped. The Windows text passes
 * through layers in a fixed order: cut to length, escaped for XML, quoted for PowerShell, then
 * encoded as UTF-16LE and base64. Each layer works on the output of the one before, so leaving one
 * out or swapping two breaks the text.
 */
#include "desktop/osnotify.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/text.h"

namespace desktop {
namespace {

std::mutex icon_mutex;
std::filesystem::path icon_path;   // guarded by icon_mutex; only the toast uses it

void _append_utf16le(std::string& out, char32_t cp) {
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits
    // into D83D and DE00 and is written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    } else {
        unit(cp);
    }
}

std::string _base64(std::string_view bytes) {
    static const char* ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be sign-extended and spoil the bits of its
        // neighbours.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += ABC[v >> 18];
        out += ABC[(v >> 12) & 63];
        out += ABC[(v >> 6) & 63];
        out += ABC[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += ABC[v >> 18];
        out += ABC[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left, as for "A" in UTF-16LE (41 00): the result is "QQA=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += ABC[v >> 18];
        out += ABC[(v >> 12) & 63];
        out += ABC[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::filesystem::path _resolved_lower(const std::filesystem::path& p) {
    std::error_code ec;
    // weakly_canonical resolves links even when the end of the path does not exist; if it fails,
    // the plain absolute path serves. The lower-cased result is for comparing only and may not
    // name a real file.
    std::filesystem::path abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    if (ec) abs = std::filesystem::absolute(p, ec);
    return std::filesystem::path(common::to_lower_ascii(abs.lexically_normal().string()));
}

void _notify_linux(const std::string& title, const std::string& body) {
    run_quiet(notify_send_command(title, body), NOTIFY_TIMEOUT);
}

}  // namespace

void set_icon(const std::filesystem::path& icon) {
    std::lock_guard lock(icon_mutex);
    icon_path = icon;
}

void notify(const std::string& title, const std::string& body) {
    try {
        std::thread([title, body] {
            pthread_setname_np(pthread_self(), "osnotify");
            // An exception leaving the thread function would end the process through terminate.
            try {
                _notify_linux(title, body);
            } catch (...) {
                // A notice that cannot be shown is dropped.
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the notice is dropped.
    }
}

bool run_quiet(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return false;
    // Everything the child needs is made before fork: after it, only exec-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers lead into argv's own strings, which must stay unchanged until the fork; execvp
    // needs the null at the end.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The copies made by dup2 do not inherit close-on-exec, so they stay open in the new program
    // while this descriptor closes.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return false;

    pid_t pid = ::fork();
    // The child leaves through _exit when execvp fails, which skips the exit handlers and buffered
    // output inherited from the parent; its status 127 makes the parent return false.
    if (pid == 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(null_fd);
    if (pid < 0) return false;

    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG keeps the wait from blocking, so the deadline is checked about every 20 ms.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;   // reaped elsewhere
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The killed child must still be collected, or it would stay as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
}

std::vector<std::string> notify_send_command(std::string_view title, std::string_view body) {
    return {"notify-send", common::cut_chars(title, NOTIFY_TEXT_MAX), common::cut_chars(body, NOTIFY_TEXT_MAX)};
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersands of the entities it adds are not escaped again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string ps_literal(std::string_view text) {
    std::string out = "'";
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        char32_t cp = common::next_code_point(text, i);
        std::string_view piece = text.substr(start, i - start);
        out += piece;
        // PowerShell also takes the curly quotes U+2018 to U+201B as single quotes, so each of
        // them is doubled like the plain one: it's becomes 'it''s'.
        if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out += piece;
    }
    out += "'";
    return out;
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
        // The test goes byte by byte, so é in UTF-8 becomes %C3%A9. A colon stays only after the
        // drive letter.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || (drive && i == 1);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool in_temp_folder(const std::filesystem::path& path, const std::filesystem::path& temp_dir) {
    if (path.empty() || temp_dir.empty()) return false;
    auto p = _resolved_lower(path);
    auto t = _resolved_lower(temp_dir);
    auto pi = p.begin();
    // Whole path elements are compared, so /tmpfiles does not count as inside /tmp, while /tmp
    // itself does.
    for (auto ti = t.begin(); ti != t.end(); ++ti, ++pi) {
        if (ti->empty()) continue;   // the trailing separator of "C:/Temp/"
        if (pi == p.end() || *pi != *ti) return false;
    }
    return true;
}

std::optional<std::string> toast_image(const std::filesystem::path& icon, const std::filesystem::path& temp_dir) {
    std::error_code ec;
    if (icon.empty() || !std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
    if (in_temp_folder(icon, temp_dir)) return std::nullopt;
    return file_url(std::filesystem::absolute(icon, ec).string());
}

std::string toast_xml(std::string_view title, std::string_view body, const std::optional<std::string>& image_url) {
    std::string xml = "<toast><visual><binding template=\"ToastGeneric\">";
    // Cutting comes before escaping, so the limit counts characters of the notice and cannot split
    // an entity.
    xml += "<text>" + xml_escape(common::cut_chars(title, NOTIFY_TEXT_MAX)) + "</text>";
    xml += "<text>" + xml_escape(common::cut_chars(body, NOTIFY_TEXT_MAX)) + "</text>";
    if (image_url) xml += "<image placement=\"appLogoOverride\" src=\"" + xml_escape(*image_url) + "\"/>";
    xml += "</binding></visual></toast>";
    return xml;
}

std::string toast_script(std::string_view toast_document) {
    std::string s;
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

// PowerShell expects the value of -EncodedCommand as base64 over UTF-16LE text.
std::string encode_command(std::string_view script) {
    std::string utf16;
    // UTF-16 takes at most two bytes for each byte of valid UTF-8, so this is enough.
    utf16.reserve(script.size() * 2);
    size_t i = 0;
    while (i < script.size()) _append_utf16le(utf16, common::next_code_point(script, i));
    return _base64(utf16);
}

std::vector<std::string> toast_command(std::string_view title, std::string_view body,
                                       const std::optional<std::string>& image_url) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
            encode_command(toast_script(toast_xml(title, body, image_url)))};
}

std::string applescript_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash is escaped as well, since one at the end of the text would otherwise
        // escape the closing quote.
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    out += "\"";
    return out;
}

std::vector<std::string> osascript_command(std::string_view title, std::string_view body) {
    std::string line = "display notification " + applescript_string(common::cut_chars(body, MAC_BODY_MAX)) +
                       " with title " + applescript_string(common::cut_chars(title, NOTIFY_TEXT_MAX));
    return {"osascript", "-e", line};
}

}  // namespace desktop
