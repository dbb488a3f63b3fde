/*
 * Turns a hold into a GTK application inhibit against idling and suspending, and keeps the
 * returned cookie so that the release can name it. A zero cookie stands for no hold, so a release
 * without one, or a second release in a row, does nothing.
 */
#include "desktop/sleep_gtk.h"

namespace desktop {
namespace {

// Threads: the UI thread only (GTK).
class GtkSleepKind : public platform::SleepKind {
public:
    GtkSleepKind(GtkApplication* app, GtkWindow* window) : app_(app), window_(window) {}
    bool hold(const std::string& reason) override {
        auto flags = static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND);
        cookie_ = gtk_application_inhibit(app_, window_, flags, reason.c_str());
        return cookie_ != 0;   // 0: the session offers no inhibit
    }
    void release() override {
        if (cookie_) gtk_application_uninhibit(app_, cookie_);
        cookie_ = 0;
    }

private:
    GtkApplication* app_;
    GtkWindow* window_;
    guint cookie_ = 0;
};

}  // namespace

std::unique_ptr<platform::SleepKind> gtk_sleep_kind(GtkApplication* app, GtkWindow* window) {
    return std::make_unique<GtkSleepKind>(app, window);
}

}  // namespace desktop
