/*
 * Builds the HTML of a printable mic plot from scenes and packs. plot_print_html first settles one
 * row list that the pages share, then writes a section per scene, looking up performer, plan and
 * note by card key and taking the handovers from the scene before. The finished body goes to
 * print_page, which wraps it in a document with the print layout.
 */
#include "show/plot_print.h"

#include <set>

#include "show/print_page.h"

namespace show {

namespace {

// Indexed by the plan's integer value, so the order must follow the enum; the empty first word
// makes cell print a dash.
const char* const PLAN_WORDS[] = {"", "live", "muted", "parked"};

// Escapes here, so callers pass raw text; text escaped beforehand would show its entities.
std::string cell(const std::string& text) {
    return text.empty() ? "<td class=\"none\">&mdash;</td>" : "<td>" + html_text(text) + "</td>";
}

}  // namespace

std::string plot_print_html(const std::string& show_name, const std::vector<PlotScene>& scenes,
                            const std::vector<PlotPack>& packs) {
    std::vector<PlotPack> rows = packs;
    std::set<std::string> listed;
    // insert(...).second is true only for a card not seen before, so a stray card named by several
    // scenes still gets one row.
    for (const auto& p : packs) listed.insert(p.card);
    for (const auto& s : scenes) {
        for (const auto& [card, name] : s.performers)
            if (listed.insert(card).second) rows.push_back({card, card});
        for (const auto& [card, c] : s.plot)
            if (listed.insert(card).second) rows.push_back({card, card});
    }

    std::string body = "<p class=\"sub noprint\">Print with the browser (Ctrl+P, or \xE2\x8C\x98P on a Mac): one page per scene, on A4 or Letter.</p>";
    if (scenes.empty()) body = "<section class=\"page\"><h1>Mic plot</h1><p class=\"sub\">No scenes yet.</p></section>";
    for (size_t i = 0; i < scenes.size(); ++i) {
        const PlotScene& s = scenes[i];
        std::vector<Handover> into;
        // The first scene has no predecessor, so its handover column holds dashes.
        if (i > 0) into = handovers(scenes[i - 1], s);
        // rows is the same for the whole plot: 34 rows print at normal size on each page, 35 make
        // them all dense.
        body += rows.size() > PLOT_PAGE_ROWS ? "<section class=\"page dense\">" : "<section class=\"page\">";
        body += "<h1>" + html_text(scene_words(s)) + (s.n ? " &middot; " + html_text(s.name) : "") + "</h1>";
        body += "<p class=\"sub\">Mic plot" + (show_name.empty() ? "" : " &middot; " + html_text(show_name)) + "</p>";
        body += "<table><thead><tr><th>Pack</th><th>Performer</th><th>Expected</th><th>Handover into this scene</th>"
                "<th>Note</th></tr></thead><tbody>";
        for (const auto& r : rows) {
            auto who = s.performers.find(r.card);
            auto planned = s.plot.find(r.card);
            std::string handover;
            for (const auto& h : into)
                if (h.card == r.card) handover = (h.from.empty() ? "free" : h.from) + " \xE2\x86\x92 " + (h.to.empty() ? "free" : h.to);
            body += "<tr>" + cell(r.pack) + cell(who == s.performers.end() ? "" : who->second) +
                    cell(planned == s.plot.end() ? "" : PLAN_WORDS[static_cast<int>(planned->second.plan)]) +
                    cell(handover) + cell(planned == s.plot.end() ? "" : planned->second.note) + "</tr>";
        }
        body += "</tbody></table></section>\n";
    }
    // print_page escapes the title, so the dot is given as UTF-8 bytes; "&middot;" would appear
    // literally.
    return print_page("Mic plot" + (show_name.empty() ? "" : " \xC2\xB7 " + show_name), body);
}

}  // namespace show
