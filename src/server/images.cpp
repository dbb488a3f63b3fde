/*
 * Builds the icon and manifest texts once each and hands out references to them. Each result sits
 * in a function-local static: the first call does the work, calls racing with it wait, and later
 * ones get the same string without a copy. The manifest refers to the icons only by URL, so its
 * paths must agree with the routes that serve them.
 */
#include "server/images.h"

#include <openssl/evp.h>

#include <cstring>

#include "common/json.h"

namespace server {

const std::string& favicon_svg() {
    static const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" role=\"img\" aria-label=\"Cuelark\">"
        "<rect x=\"0\" y=\"0\" width=\"64\" height=\"64\" rx=\"14\" fill=\"#0d1217\"/>"
        "<g transform=\"translate(32,33) scale(0.66)\">"
        "<rect x=\"-33\" y=\"-24\" width=\"34\" height=\"48\" rx=\"6\" transform=\"rotate(-16 -16 0)\" fill=\"#191e23\" "
        "stroke=\"#f5b301\" stroke-width=\"2\" stroke-opacity=\"0.5\"/>"
        "<rect x=\"-1\" y=\"-24\" width=\"34\" height=\"48\" rx=\"6\" transform=\"rotate(16 16 0)\" fill=\"#191e23\" "
        "stroke=\"#f5b301\" stroke-width=\"2\" stroke-opacity=\"0.5\"/>"
        "<rect x=\"-17\" y=\"-24\" width=\"34\" height=\"48\" rx=\"6\" fill=\"#20252a\" stroke=\"#f5b301\" stroke-width=\"2.4\"/>"
        "<circle cx=\"0\" cy=\"-6\" r=\"6.5\" fill=\"none\" stroke=\"#eef2f7\" stroke-width=\"2.2\"/>"
        "<path d=\"M-11 16 a11 11 0 0 1 22 0\" fill=\"none\" stroke=\"#eef2f7\" stroke-width=\"2.2\"/>"
        "</g></svg>";
    return svg;
}

const std::string& icon_png() {
    static const std::string bytes = [] {
        size_t len = std::strlen(ICON_PNG_BASE64);
        // Four base64 characters give three bytes; the decoder writes all three even for a padded
        // group, so the buffer needs the full size.
        std::string out(len / 4 * 3, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(ICON_PNG_BASE64), static_cast<int>(len));
        // Malformed input leaves an empty string, kept for the life of the process with no second
        // try.
        if (n < 0) return std::string();
        size_t pad = (len >= 1 && ICON_PNG_BASE64[len - 1] == '=') + (len >= 2 && ICON_PNG_BASE64[len - 2] == '=');
        // The decoder counts padding as zero bytes: 8 characters ending in "==" give n = 6, and
        // dropping 2 leaves the 4 real bytes.
        out.resize(static_cast<size_t>(n) - pad);
        return out;
    }();
    return bytes;
}

const std::string& manifest_json() {
    static const std::string text = [] {
        Json m = Json::object();
        m["name"] = "Cuelark";
        m["short_name"] = "Cuelark";
        m["display"] = "standalone";
        m["background_color"] = "#0d1217";
        m["theme_color"] = "#0d1217";
        m["start_url"] = "/";
        Json svg = Json::object();
        svg["src"] = "/favicon.svg";
        // The drawing has a viewBox and no fixed size, so it scales freely.
        svg["sizes"] = "any";
        svg["type"] = "image/svg+xml";
        Json png = Json::object();
        // The query makes this a separate browser cache entry from the bare path.
        png["src"] = "/icon.png?v=2";
        png["sizes"] = "180x180";
        png["type"] = "image/png";
        m["icons"] = Json::array({svg, png});
        return common::dump_json(m);
    }();
    return text;
}

}  // namespace server
