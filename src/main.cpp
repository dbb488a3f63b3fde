// Console entry: `cuelark` serves live gear, `cuelark --demo` the demo cards.
#include <cstring>

#include "server/app.h"

int main(int argc, char** argv) {
    bool demo = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--demo") == 0) demo = true;
    return server::run_console(demo);
}
