/*
 * Turns photo files into text for a JSON document and back. BlobTable gathers files under the
 * SHA-1 of their content and later streams them as one object of digest to Base64; decode_photo
 * accepts either such a digest or the Base64 itself. The table holds digests and paths, not bytes,
 * so each file must stay unchanged from add_file until write.
 */
#include "show/photo_blobs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>

#include "common/settings_file.h"

namespace show {
namespace fs = std::filesystem;

std::vector<std::pair<std::string, fs::path>> list_jpgs(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::path>> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        // A separate error code lets a file whose type cannot be read be skipped without ending
        // the walk.
        std::error_code type_ec;
        if (p.extension() != ".jpg" || !it->is_regular_file(type_ec)) continue;
        out.emplace_back(p.stem().string(), p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void remove_jpgs(const fs::path& folder) {
    // The list is complete before the first removal, so the folder is not changed while being
    // walked. A file that cannot be removed is passed over.
    for (const auto& [name, path] : list_jpgs(folder)) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

std::string sha1_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr);
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first, so the byte 0xA7 gives "a7".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Every started group of 3 bytes takes 4 characters: 4 bytes give 8. The encoder also writes a
    // closing zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    // "TWE=" decodes to 3 bytes with one of padding, leaving "Ma"; "TQ==" leaves "M".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::optional<std::string> decode_photo(const Json& value, const Json& blobs) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    const Json* source = &value;
    // A text of digest length that the table does not hold is still taken as Base64 itself.
    if (text.size() == SHA1_HEX_LEN && blobs.is_object()) {
        auto it = blobs.find(text);
        if (it != blobs.end()) source = &*it;
    }
    if (!source->is_string()) return std::nullopt;
    const std::string& b64 = source->get_ref<const std::string&>();
    // Checked before decoding, so an oversized text costs no further memory.
    if (b64.size() > PHOTO_TEXT_MAX) return std::nullopt;
    auto bytes = base64_decode(b64);
    if (!bytes || bytes->size() > PHOTO_MAX_BYTES) return std::nullopt;
    return bytes;
}

std::optional<std::string> BlobTable::add_file(const fs::path& file) {
    auto bytes = common::read_file(file);
    if (!bytes) return std::nullopt;
    std::string ref = sha1_hex(*bytes);
    // Files with equal content share one entry, which keeps the first path; each caller still gets
    // the digest.
    if (std::ranges::none_of(entries_, [&](const auto& entry) { return entry.first == ref; }))
        entries_.emplace_back(ref, file);
    return ref;
}

bool BlobTable::write(const common::PieceWriter& write) const {
    // Base64 of consecutive 3-byte multiples joins into the Base64 of the whole.
    constexpr size_t CHUNK = 3 * 16384;
    if (!write("{")) return false;
    bool first = true;
    for (const auto& [ref, file] : entries_) {
        auto bytes = common::read_file(file);
        // A file that vanished or changed since add_file would no longer match its digest, so
        // writing stops. The pieces already handed over form incomplete JSON, which the caller
        // must discard on false.
        if (!bytes || sha1_hex(*bytes) != ref) return false;
        // Digests and Base64 need no escaping in JSON text.
        if (!write(std::string(first ? "" : ", ") + "\"" + ref + "\": \"")) return false;
        first = false;
        // A full chunk of 49152 bytes becomes 65536 characters without padding, so '=' can appear
        // only at the very end: 100000 bytes go out as two full chunks and one of 1696.
        for (size_t at = 0; at < bytes->size(); at += CHUNK)
            if (!write(base64_encode(std::string_view(*bytes).substr(at, CHUNK)))) return false;
        if (!write("\"")) return false;
    }
    return write("}");
}

}  // namespace show
