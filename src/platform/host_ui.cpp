/*
 * Passes notices and file picks straight on to the platform functions and holds no state; the
 * one-dialog rule is kept inside file_dialog.
 */
#include "platform/host_ui.h"

#include "platform/file_dialog.h"
#include "platform/osnotify.h"

namespace platform {

// The qualifier is needed: a plain notify would find this member and recurse.
void NativeHostUi::notify(const std::string& title, const std::string& body) { platform::notify(title, body); }

common::DialogOutcome NativeHostUi::pick_file(const common::DialogRequest& request, const common::DialogPlaces& places) {
    return file_dialog(request, places);
}

}  // namespace platform
