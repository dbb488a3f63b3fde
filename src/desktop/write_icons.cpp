// Build step: writes the program's icons (the same bytes the server serves) into a folder, for
// the desktop menu entry of the installed package.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "server/images.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cuelark-write-icons <folder>\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream(folder / "cuelark.png", std::ios::binary) << server::icon_png();
    std::ofstream(folder / "cuelark.svg", std::ios::binary) << server::favicon_svg();
    return std::filesystem::file_size(folder / "cuelark.png", ec) > 0 ? 0 : 1;
}
