// The Linux sleep hold: an idle and suspend inhibit of the desktop session, made through the
// window's application while the window is open.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/sleep_blocker.h"

namespace desktop {

std::unique_ptr<platform::SleepKind> gtk_sleep_kind(GtkApplication* app, GtkWindow* window);

}  // namespace desktop
