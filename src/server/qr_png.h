// The join QR code as a greyscale PNG, written by a small PNG writer of our own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

constexpr int QR_QUIET_MODULES = 2;
constexpr int QR_MODULE_PX = 8;

// An 8-bit greyscale PNG of w x h pixel bytes (rows top to bottom): signature, IHDR, one IDAT
// holding the level-9 zlib stream of the unfiltered rows, IEND. Throws std::runtime_error when
// the rows cannot be compressed (never a picture with a broken stream).
std::string png_gray(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h);

// A QR code of text (smallest version that fits, 2-module quiet zone, 8 x 8 pixels a module,
// dark 0 and light 255); nullopt when it cannot be encoded, and throws as png_gray does.
std::optional<std::string> qr_png(const std::string& text);

}  // namespace server
