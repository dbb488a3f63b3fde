// Console entry: `cuelark` serves live gear, `cuelark --demo` the demo cards.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_ui.h"
#include "server/app.h"

int main(int argc, char** argv) {
    bool demo = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--demo") == 0) demo = true;
    platform::NativeHostUi host_ui;   // main never returns, so it outlives every server thread
    int status = server::run_console(demo, host_ui);
    // The server's background threads are not waited for: a stuck connection thread must not
    // hold the process, and no destructor may run under a thread still using the state.
    std::fflush(stdout);
    std::_Exit(status);
}
