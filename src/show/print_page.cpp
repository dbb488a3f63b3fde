/*
 * Wraps a body of HTML in a complete document with the shared print style, and supplies the
 * escaping that callers use while building that body. print_page escapes the title itself but
 * inserts body and extra_css as they are, so text inside them must already have gone through
 * html_text.
 */
#include "show/print_page.h"

namespace show {

namespace {

// The printable area both papers share: A4 is 210 x 297 mm, Letter 215.9 x 279.4 mm; with
// 12 mm margins a page of 186 x 255 mm fits on either.
const char* const PRINT_CSS = R"(
:root { color-scheme: dark; }
body { margin: 0; padding: 16px; background: #0d1217; color: #eef2f7;
  font: 14px/1.35 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 14px 0 6px; }
.sub { color: #9aa5b1; margin: 0 0 10px; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { text-align: left; vertical-align: top; padding: 3px 6px; border-bottom: 1px solid #2c333a; }
th { font-size: 12px; color: #9aa5b1; font-weight: 600; }
.none { color: #9aa5b1; }
.page { max-width: 186mm; }
@page { margin: 12mm; }
@media print {
  :root { color-scheme: light; }
  body { background: #fff; color: #000; padding: 0; font-size: 10pt; }
  .sub, th, .none { color: #333; }
  th, td { border-bottom: 0.5pt solid #999; padding: 2pt 4pt; }
  .page { max-width: none; width: 186mm; break-after: page; }
  .page.dense { font-size: 8pt; }
  .page:last-child { break-after: auto; }
  .noprint { display: none; }
}
)";

}  // namespace

std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Goes over the input once, so the "&" of an added entity is not escaped again: "<" gives
    // "&lt;", not "&amp;lt;". Bytes of multi-byte UTF-8 characters match no case and pass through
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string print_page(std::string_view title, std::string_view body, std::string_view extra_css) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += html_text(title);
    out += "</title>\n<style>";
    out += PRINT_CSS;
    // Comes after the shared rules, so at equal specificity a caller's rule wins over the one in
    // PRINT_CSS.
    out += extra_css;
    out += "</style>\n</head>\n<body>\n";
    out += body;
    out += "\n</body>\n</html>\n";
    return out;
}

}  // namespace show
