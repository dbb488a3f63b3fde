// Operating-system notifications raised by the server itself: a desktop notification through
// notify-send here, and the pure builders of the Windows toast (XML document and PowerShell
// command) and the macOS AppleScript line, with their escaping and quoting rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline const char* const AUMID = "Wrenfold.Cuelark.app";   // Windows application identity
constexpr size_t NOTIFY_TEXT_MAX = 200;        // characters of title and body (toast, notify-send)
constexpr size_t MAC_BODY_MAX = 400;           // characters of the body on macOS
constexpr auto NOTIFY_TIMEOUT = std::chrono::seconds{8};

// Shows a notification in the background and returns at once. Safe from any thread; a missing
// tool, a time-out or any other failure leaves nothing behind and reaches no caller.
void notify(const std::string& title, const std::string& body = "");

// The toast icon (a PNG or ICO file), set once at start.
void set_icon(const std::filesystem::path& icon);

// Linux: "notify-send", the title and the body, each cut to 200 characters.
std::vector<std::string> notify_send_command(std::string_view title, std::string_view body);

// "file:" and the absolute path written as a URL path ("file:///C:/Show%20Files/icon.png").
std::string file_url(std::string_view absolute_path);

// Whether path lies in the temporary folder: both made absolute with links resolved and
// compared in lower case, folder by folder. An empty path is not temporary.
bool in_temp_folder(const std::filesystem::path& path, const std::filesystem::path& temp_dir);

// The toast's app-logo image: the icon's file URL when an icon is set, exists and does not lie
// in the temporary folder (Windows will not show one from there).
std::optional<std::string> toast_image(const std::filesystem::path& icon, const std::filesystem::path& temp_dir);

// The generic toast document: title and body cut to 200 characters and escaped, and the
// app-logo image when image_url (a file URL, not yet escaped) is given.
std::string toast_xml(std::string_view title, std::string_view body,
                      const std::optional<std::string>& image_url = std::nullopt);

// The PowerShell script that loads the toast document and shows it under AUMID.
std::string toast_script(std::string_view toast_document);

// powershell -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand <script>.
std::vector<std::string> toast_command(std::string_view title, std::string_view body,
                                       const std::optional<std::string>& image_url = std::nullopt);

// osascript -e 'display notification "<body>" with title "<title>"' with the title cut to 200
// and the body to 400 characters.
std::vector<std::string> osascript_command(std::string_view title, std::string_view body);

}  // namespace platform
