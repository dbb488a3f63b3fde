// A stand-in for the desktop session's manager on a private session bus: it owns the session
// manager's name, answers Inhibit and Uninhibit and writes each call to a log, runs the given
// command meanwhile, and ends with that command's exit status.
//   fake-session-manager <log file> <command> [arguments...]
#include <gio/gio.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks each call against these signatures before it reaches _call, so the format strings
// there can rely on the argument types.
const char* const INTROSPECTION =
    "<node><interface name='org.gnome.SessionManager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
    "<method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
    "</interface></node>";

// Lives in main and is reached through the user data pointers. Both callbacks run from the main
// loop on one thread, so no lock is needed.
struct State {
    FILE* log = nullptr;
    guint next_cookie = 7;
    guint held = 0;   // flags of the inhibits in force
    GMainLoop* loop = nullptr;
    int status = 1;
};

void _call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
    auto& s = *static_cast<State*>(data);
    std::string name = method;
    if (name == "Inhibit") {
        const gchar *app = nullptr, *reason = nullptr;
        guint xid = 0, flags = 0;
        // With &s the strings are borrowed from params and must not be freed or kept after the
        // call.
        g_variant_get(params, "(&su&su)", &app, &xid, &reason, &flags);
        guint cookie = s.next_cookie++;
        s.held |= flags;
        std::fprintf(s.log, "inhibit %u %s -> %u\n", flags, reason, cookie);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
    } else if (name == "Uninhibit") {
        guint cookie = 0;
        g_variant_get(params, "(u)", &cookie);
        s.held = 0;
        std::fprintf(s.log, "uninhibit %u\n", cookie);
        // Uninhibit has no result, but the caller still needs a reply or it waits until its
        // timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        guint flags = 0;
        g_variant_get(params, "(u)", &flags);
        // One shared bit is enough: with 12 held, a question for 8 gives true and one for 1 gives
        // false.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", (s.held & flags) != 0));
    }
    // Written out at once, so the log can be read while this process is still running.
    std::fflush(s.log);
}

}  // namespace

// Ends with 2 when the setup fails before the command has started.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake-session-manager <log> <command> [arguments...]\n");
        return 2;
    }
    State s;
    s.log = std::fopen(argv[1], "w");
    if (!s.log) return 2;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 2;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable vtable = {_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a caller that finds the name also finds the
    // object.
    g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", info->interfaces[0], &vtable, &s, nullptr,
                                      nullptr);
    // Owned before the command starts: the window looks for the manager once, at start.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.gnome.SessionManager", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (!owned) {
        std::fprintf(stderr, "name not owned: %s\n", error->message);
        return 2;
    }
    g_variant_unref(owned);

    GPid child = 0;
    // argv ends with a null pointer, so argv + 2 is already a complete argument list. The child
    // must not be reaped by GLib, or the watch below could not get its exit status.
    if (!g_spawn_async(nullptr, argv + 2, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_CHILD_INHERITS_STDIN),
                       nullptr, nullptr, &child, &error)) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[2], error->message);
        return 2;
    }
    s.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(child, [](GPid, gint status, gpointer data) {
        auto& st = *static_cast<State*>(data);
        // An exit with 3 is passed on as 3; a command killed by a signal has no exit status and
        // counts as 1.
        st.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        g_main_loop_quit(st.loop);
    }, &s);
    // Calls to the object are answered only while this loop runs, which is until the child has
    // ended.
    g_main_loop_run(s.loop);
    std::fclose(s.log);
    return s.status;
}
