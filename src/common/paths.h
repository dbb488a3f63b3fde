// Where the program, its read-only resources and its writable data live.
#pragma once

#include <filesystem>

namespace common {

struct Folders {
    std::filesystem::path program;    // holds the program file (and an optional .env)
    std::filesystem::path resources;  // ui/, documents, demo_faces/, tvdata/
    std::filesystem::path data;       // every writable settings and data file
    bool packaged = false;            // false for a development (build-tree) run
};

// The folder of the running program file.
std::filesystem::path program_folder();

// Resolves the folders once at start. CUELARK_DATA_DIR wins (created when missing); a
// packaged build uses the per-user application folder; a development run uses the program
// folder. A build tree is recognised by the page sitting beside the program.
Folders resolve_folders();

}  // namespace common
