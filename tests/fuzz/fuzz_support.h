// What every fuzz target shares: the input as text, a check that aborts (so libFuzzer keeps
// the input that broke an invariant), reads split where the input says, and a scratch folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as the reads of a stream: the first byte seeds the read sizes (1..64 bytes), so a
// message is cut at every place a socket could cut it.
inline std::vector<std::string_view> reads_of(std::string_view input) {
    std::vector<std::string_view> reads;
    if (input.empty()) return reads;
    unsigned seed = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    while (!input.empty()) {
        seed = seed * 1103515245u + 12345u;
        size_t n = std::min<size_t>(input.size(), 1 + (seed >> 16) % 64);
        reads.push_back(input.substr(0, n));
        input.remove_prefix(n);
    }
    return reads;
}

// The text before and after the first sep (all of it and nothing when there is none).
inline std::pair<std::string_view, std::string_view> split_at(std::string_view input, char sep) {
    size_t at = input.find(sep);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

inline bool valid_utf8(std::string_view s) { return common::to_valid_utf8(s, true) == s; }

// A folder of this process's own under the temp folder, removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cuelark-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Empties the folder for the next input.
    void clear() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(entry.path(), ec);
    }

private:
    std::filesystem::path path_;
};

}  // namespace fuzz
