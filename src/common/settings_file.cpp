#include "common/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace common {

bool write_settings(const std::filesystem::path& file, const Json& value) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    std::string text = dump_json(value);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
}

Json read_settings(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return Json(Json::value_t::discarded);
    return parse_json(*text);
}

bool copy_known_keys(Json& defaults, const Json& loaded) {
    if (!loaded.is_object() || !defaults.is_object()) return false;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        auto found = loaded.find(it.key());
        if (found != loaded.end()) it.value() = *found;
    }
    return true;
}

}  // namespace common
