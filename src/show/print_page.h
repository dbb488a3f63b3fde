// Pages made for the browser's print: one HTML document with its own print layout, sized so a
// page fits both A4 and Letter paper.
#pragma once

#include <string>
#include <string_view>

namespace show {

// "&", "<", ">", double quote and apostrophe as entities.
std::string html_text(std::string_view text);

// A whole document: the title, the shared print layout (dark on screen, black on white paper,
// margins that fit A4 and Letter), extra_css, then body (HTML as given).
std::string print_page(std::string_view title, std::string_view body, std::string_view extra_css = {});

}  // namespace show
