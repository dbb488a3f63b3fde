// Console entry: `cuelark` serves live gear, `cuelark --demo` the demo cards, `cuelark pair`
// prints the running server's join link; `--help` and `--version` only print.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_ui.h"
#include "server/app.h"
#include "server/pair_command.h"

int main(int argc, char** argv) {
    // "pair" is a word, not an option: it goes before the options are read.
    if (argc >= 2 && std::strcmp(argv[1], "pair") == 0) return server::run_pair();
    platform::NativeHostUi host_ui;   // main never returns, so it outlives every server thread
    int status = server::console_main(argc, argv, host_ui);
    // The server's background threads are not waited for: a stuck connection thread must not
    // hold the process, and no destructor may run under a thread still using the state.
    std::fflush(stdout);
    std::_Exit(status);
}
