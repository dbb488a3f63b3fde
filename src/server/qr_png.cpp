/*
 * Turns text into a QR picture and writes that picture as a PNG, with libqrencode making the
 * modules and zlib the compression and checksums. qr_png paints the dark modules as black squares
 * on a white bitmap; png_gray then puts a filter byte before each row, deflates all rows as one
 * stream and wraps it in chunks. No state is kept between calls.
 */
#include "server/qr_png.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace server {

namespace {

// PNG integers go most significant byte first: 300 is appended as 00 00 01 2C.
void be32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// The length counts data alone, but the checksum covers type and data, so both are joined first.
// type needs at least four characters.
void chunk(std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// pixels must hold at least w * h bytes, since the rows are copied by pointer.
std::string png_gray(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
    std::string raw;
    raw.reserve(static_cast<size_t>(h) * (w + 1));
    for (uint32_t y = 0; y < h; ++y) {
        raw += '\0';   // filter: none
        raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * w, w);
    }
    // compressBound gives the worst case, so compress2 has room; it then overwrites zlen with the
    // real length, which the resize below trims to.
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::string z(zlen, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), 9) != Z_OK)
        throw std::runtime_error("the PNG rows could not be compressed");
    z.resize(zlen);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);   // depth 8, greyscale, deflate, no filter, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

std::optional<std::string> qr_png(const std::string& text) {
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return std::nullopt;
    // A code 21 modules wide becomes 25 with the quiet zone, so 200 pixels a side.
    const int modules = code->width + 2 * QR_QUIET_MODULES;
    const uint32_t side = static_cast<uint32_t>(modules * QR_MODULE_PX);
    std::vector<uint8_t> pix(static_cast<size_t>(side) * side, 255);
    for (int my = 0; my < code->width; ++my)
        for (int mx = 0; mx < code->width; ++mx) {
            // Only the lowest bit of a module's byte says dark; the others describe its role in
            // the code.
            if (!(code->data[my * code->width + mx] & 1)) continue;
            int px0 = (mx + QR_QUIET_MODULES) * QR_MODULE_PX;
            int py0 = (my + QR_QUIET_MODULES) * QR_MODULE_PX;
            for (int y = 0; y < QR_MODULE_PX; ++y)
                std::fill_n(pix.begin() + static_cast<long>(py0 + y) * side + px0, QR_MODULE_PX, 0);
        }
    return png_gray(pix, side, side);
}

}  // namespace server
