// The mic plot on paper: one page per scene with every pack, who wears it, what the scene
// expects of it and the handovers into the scene.
#pragma once

#include <string>
#include <vector>

#include "show/plot.h"

namespace show {

constexpr size_t PLOT_PAGE_ROWS = 34;   // more rows than this print smaller to stay on one page

struct PlotPack {
    std::string card;   // card key
    std::string pack;   // what the crew calls it (the receiver channel's name)
};

// scenes in their order; packs: the rig's cards, in the show's order. A card a scene names that
// is not among packs is printed after them under its key.
std::string plot_print_html(const std::string& show_name, const std::vector<PlotScene>& scenes,
                            const std::vector<PlotPack>& packs);

}  // namespace show
