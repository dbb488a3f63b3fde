// The whole server in this test's process: the start sequence the entries run, on a free
// port, serving from a background thread, with the build folder's pages.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/host_ui.h"
#include "server/app.h"

namespace testing_server {

// Every file in data_dir; nullptr (after a failed expectation) when the server cannot start.
inline std::unique_ptr<server::ServerApp> serve_in_process(const std::filesystem::path& data_dir, common::HostUi& host_ui,
                                                           bool demo = true) {
    common::Folders folders;
    folders.program = CUELARK_BUILD_DIR;
    folders.resources = CUELARK_BUILD_DIR;
    folders.data = data_dir;
    auto app = std::make_unique<server::ServerApp>(0, host_ui);
    if (auto ec = app->bind_free_port()) {
        ADD_FAILURE() << "bind: " << ec.message();
        return nullptr;
    }
    if (auto error = app->init(folders)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    app->start_sequence(demo);
    if (auto ec = app->build_server()) {
        ADD_FAILURE() << "build: " << ec.message();
        return nullptr;
    }
    app->serve_in_background(nullptr);
    return app;
}

}  // namespace testing_server
