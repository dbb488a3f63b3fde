#include "server/kept_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace server {
namespace {

// Which kept bytes have a file: looked up by the sender for every large piece.
std::mutex files_mutex;
std::unordered_map<const char*, int>& files() {
    static auto* map = new std::unordered_map<const char*, int>();   // outlives every answer
    return *map;
}

// A memory file holding text, sealed so nothing can change its pages while a socket still
// sends from them; -1 when it cannot be made.
int sealed_file(const std::string& text) {
    int fd = ::memfd_create("answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The text and its file, which ends with it.
struct KeptText {
    std::string text;
    int fd = -1;
    ~KeptText() {
        if (fd < 0) return;
        {
            std::lock_guard lock(files_mutex);
            files().erase(text.data());
        }
        ::close(fd);
    }
};

}  // namespace

std::shared_ptr<const std::string> keep_bytes(std::string text) {
    if (text.size() < KEPT_FILE_MIN_BYTES) return std::make_shared<const std::string>(std::move(text));
    auto kept = std::make_shared<KeptText>();
    kept->text = std::move(text);
    kept->fd = sealed_file(kept->text);
    if (kept->fd >= 0) {
        std::lock_guard lock(files_mutex);
        files()[kept->text.data()] = kept->fd;
    }
    return std::shared_ptr<const std::string>(kept, &kept->text);
}

int kept_file(const char* data) {
    std::lock_guard lock(files_mutex);
    auto it = files().find(data);
    return it == files().end() ? -1 : it->second;
}

}  // namespace server
