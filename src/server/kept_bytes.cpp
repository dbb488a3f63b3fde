#include "common/mutex.h"
#include "server/kept_bytes.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/memory_file.h"

namespace server {
namespace {

// Which kept bytes have a file: looked up by the sender for every large piece.
common::Mutex files_mutex;
std::unordered_map<const char*, int>& files() {
    static auto* map = new std::unordered_map<const char*, int>();   // outlives every answer
    return *map;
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
    kept->fd = platform::sealed_memory_file(kept->text);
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
