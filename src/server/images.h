// The program's icon (vector and raster), the web-app manifest and the card photo route.
#pragma once

#include <string>

namespace server {

extern const char* const ICON_PNG_BASE64;

// The vector icon as served at /favicon.svg.
const std::string& favicon_svg();
// The raster icon's bytes, decoded on first use.
const std::string& icon_png();
// The web-app manifest text.
const std::string& manifest_json();

}  // namespace server
