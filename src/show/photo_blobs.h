// Card photos as files and as show-file text: whole-file writes through a temporary file,
// the ".jpg" files of a folder, SHA-1 references and Base64, shared by scenes and show files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/settings_file.h"

namespace show {

// The one size limit of a card photo: the largest upload taken, and the largest photo a show
// file or a scene import keeps (a larger one is skipped), so every photo the upload took
// survives a save and an open.
constexpr size_t PHOTO_MAX_BYTES = 40'000'000;
constexpr size_t SHA1_HEX_LEN = 40;

// Whole-file writes through a temporary of their own and one rename (the settings-file way).
using common::write_file_atomic;

// Every regular "<name>.jpg" in folder as (name, path), sorted by name; empty when the folder
// is missing. A listing error ends the list with what was found.
std::vector<std::pair<std::string, std::filesystem::path>> list_jpgs(const std::filesystem::path& folder);

// Removes every ".jpg" of folder (failures of single files skipped).
void remove_jpgs(const std::filesystem::path& folder);

std::string sha1_hex(std::string_view bytes);   // 40 lower-case hexadecimal characters
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padded; nullopt for text that is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// The longest Base64 text that decodes to at most PHOTO_MAX_BYTES (4 characters hold 3 bytes).
constexpr size_t PHOTO_TEXT_MAX = (PHOTO_MAX_BYTES + 2) / 3 * 4;

// A photo value of a show file: a 40-character key of blobs is a reference, anything else
// inline Base64 (the older form). nullopt when it is neither, or larger than
// PHOTO_MAX_BYTES once decoded.
std::optional<std::string> decode_photo(const Json& value, const Json& blobs);

// The blob table of one export: each distinct photo once, keyed by its digest. It keeps where
// each photo was read, not its bytes, so a show with large photos is written reading them
// again one at a time instead of holding all of them.
class BlobTable {
public:
    // The reference of the photo in file (read once for its digest), added to the table the
    // first time it is seen; nullopt when the file cannot be read.
    std::optional<std::string> add_file(const std::filesystem::path& file);
    // The table as the system's JSON form writes it ({"<ref>": "<Base64>", ...}), piece by
    // piece. False when a photo can no longer be read or no longer has the digest it was added
    // with (changed since): the table would not match the references handed out.
    bool write(const common::PieceWriter& write) const;

private:
    std::vector<std::pair<std::string, std::filesystem::path>> entries_;   // in the order added
};

}  // namespace show
