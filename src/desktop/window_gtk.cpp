/*
 * Runs the GTK window around a WebKit view, with one Shell record on the stack of run_window that
 * the callbacks share by pointer. Menu items run scripts in the page, and a timer reads the page's
 * state back to set the check marks and the title. Closing passes a guard that autosaves, asks
 * about unsaved changes and can keep the window. In control mode, lines on standard input drive
 * the same handlers and events are printed. The firewall warning is fetched on a separate thread
 * and handed to the UI thread as an idle callback.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "desktop/menu.h"
#include "desktop/sleep_gtk.h"
#include "desktop/window.h"
#include "platform/sleep_blocker.h"

namespace desktop {
namespace {

// Threads: everything below lives on the UI thread, except `closing`, which the firewall
// prompt's thread reads.
struct Shell {
    // A copy of its own, since the "answer" command changes test_answer while the window runs.
    WindowOptions options;
    ShellServices services;
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    // Null until activate creates the web view, which is why run_script and sync_tick test it.
    WebKitWebView* view = nullptr;
    GtkWidget* bar = nullptr;
    std::map<std::string, GtkWidget*> tops;    // the menu bar's menus by title
    // Filled by build_items; a repeated text would replace the earlier entry, so the "menu"
    // command relies on the texts being unique.
    std::map<std::string, GtkWidget*> items;   // by their unique text
    // An empty call marks the item that closes the window. Separators and items with a submenu
    // have no entry.
    std::map<GtkWidget*, std::string> calls;   // the page call of each item
    // The check items with their group and code, which apply_state compares with the page's state.
    std::vector<std::pair<GtkWidget*, MenuItem>> choices;
    std::vector<GtkWidget*> popups;            // the page's own windows still open
    // The state last taken from the page. When it is empty, the next poll applies its answer even
    // if the page has not changed.
    std::optional<PageState> last_state;
    // Shared, so that the firewall thread's copy stays valid after this record is gone, and
    // atomic, because that thread reads it while the UI thread writes it.
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
    bool syncing = false;      // set while the synchroniser moves check marks
    bool polling = false;
    Geometry normal;           // the last normal (not maximized) bounds
    bool maximized = false;
    std::unique_ptr<platform::SleepBlocker> blocker;
};

void say(const Shell& s, const std::string& line) {
    // Silent outside control mode, so callers report their events without testing for it.
    if (!s.options.control) return;
    std::printf("%s\n", line.c_str());
    // Standard output to a pipe is buffered in blocks; without the flush the reader would wait for
    // an event that has already happened.
    std::fflush(stdout);
}

void run_script(Shell& s, const std::string& script) {
    if (!s.view) return;
    // The -1 marks the script as null-terminated. No callback is given, so the script's result and
    // any error are dropped.
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs a script and hands its result as text to done (nullopt when it failed).
void eval(Shell& s, const std::string& script, std::function<void(std::optional<std::string>)> done) {
    // The C callback can carry only one pointer, so the closure moves to the heap until the answer
    // arrives.
    auto* box = new std::function<void(std::optional<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        s.view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the closure over, so it is freed after either outcome.
            std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                if (error) g_error_free(error);
                (*cb)(std::nullopt);
                return;
            }
            // This text is a copy that g_free releases, while the value itself is a reference to
            // give back with g_object_unref.
            char* text = jsc_value_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            (*cb)(out);
        },
        box);
}

// An item with its shortcut hint at the right, as the page words it ("Ctrl+Shift+S"); display
// only, the page handles the keys.
GtkWidget* item_with_hint(const std::string& text, const std::string& hint) {
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* keys = gtk_label_new(hint.c_str());
    // The theme's own class for shortcut texts: the hint looks like a real accelerator, but no key
    // is bound.
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "accelerator");
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), keys, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    return item;
}

void on_item(GtkMenuItem* widget, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // Setting a check mark from code emits "activate" just as a click does. Without this return,
    // apply_state would send the page calls that the user never made.
    if (s.syncing) return;
    auto w = GTK_WIDGET(widget);
    auto it = s.calls.find(w);
    if (it == s.calls.end()) return;
    if (it->second.empty()) {   // Exit: the close guard runs as for the close button
        gtk_window_close(GTK_WINDOW(s.window));
        return;
    }
    // A check item toggles itself on activation; the page's state puts the marks right.
    if (GTK_IS_CHECK_MENU_ITEM(w)) s.last_state.reset();
    // The menu does not decide the new state: the script changes the page, and a later sync_tick
    // brings the result back to the marks.
    run_script(s, it->second);
}

// Builds one menu from the item list and calls itself for submenus. The tests run in order: an
// empty text gives a separator, then a group gives a choice, then a hint gives the two-label form,
// so a group takes precedence over a hint.
GtkWidget* build_items(Shell& s, const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* w;
        if (item.text.empty()) {
            w = gtk_separator_menu_item_new();
        } else if (!item.group.empty()) {
            w = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Only drawn as a radio item and not tied to a GTK radio group: each mark is set
            // separately by apply_state from what the page reports.
            gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(w), TRUE);
            s.choices.emplace_back(w, item);
        } else if (!item.hint.empty()) {
            w = item_with_hint(item.text, item.hint);
        } else {
            w = gtk_menu_item_new_with_label(item.text.c_str());
        }
        if (!item.text.empty()) {
            s.items[item.text] = w;
            // Only an item without children gets a call and a handler; one with children just
            // opens its submenu.
            if (item.children.empty()) {
                s.calls[w] = item.call;
                g_signal_connect(w, "activate", G_CALLBACK(on_item), &s);
            } else {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_items(s, item.children));
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    return menu;
}

GtkWidget* menu_bar(Shell& s) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& top : build_menu(/*with_about=*/false)) {
        GtkWidget* w = gtk_menu_item_new_with_label(top.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_items(s, top.items));
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), w);
        // Kept by title so that the "open" command can find the menu to drop down.
        s.tops[top.text] = w;
    }
    s.bar = bar;
    return bar;
}

void apply_state(Shell& s, const PageState& state) {
    // Raised around the marks only, as changing the title activates no menu item.
    s.syncing = true;
    for (auto& [w, item] : s.choices) {
        // The "sort" group is compared with state.sort and any other group with state.size. An
        // item is marked exactly when its code equals that value, so a value that matches no code
        // leaves the whole group unmarked.
        const std::string& current = item.group == "sort" ? state.sort : state.size;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.code == current);
    }
    s.syncing = false;
    std::string title = window_title(s.services.version, state);
    // Compared first, so that a state change that leaves the title alone does not set it again.
    if (title != gtk_window_get_title(GTK_WINDOW(s.window))) gtk_window_set_title(GTK_WINDOW(s.window), title.c_str());
}

gboolean sync_tick(gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // A tick during closing is skipped but the timer stays, so the polling goes on by itself if
    // the user cancels the close.
    if (*s.closing || !s.view) return G_SOURCE_CONTINUE;
    // Returns at once; the answer arrives later on the UI thread, from the event loop.
    eval(s, "menuState()", [&s](std::optional<std::string> text) {
        if (!text) return;
        auto state = parse_menu_state(*text);
        // Drops an answer that cannot be parsed or that repeats the last state, so the widgets are
        // touched only on a change or after on_item has cleared last_state.
        if (!state || (s.last_state && *state == *s.last_state)) return;
        // Recorded before it is applied, so a state that makes apply_state throw is not tried
        // again on each tick.
        s.last_state = state;
        try {
            apply_state(s, *state);
        } catch (...) {
        }
    });
    return G_SOURCE_CONTINUE;
}

void start_polling(Shell& s) {
    // Each finished load and the time limit in on_start lead here; the flag keeps them to a single
    // timer.
    if (s.polling) return;
    s.polling = true;
    trace("menu_sync: polling");
    g_timeout_add(static_cast<guint>(MENU_SYNC_EVERY.count()), sync_tick, &s);
}

// Reads the widgets and not last_state, so it tells what the user sees. The result is two lines,
// the title and then the marked items joined by "|", as in "checked A|B".
std::string state_line(Shell& s) {
    std::string checked;
    for (auto& [w, item] : s.choices)
        if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))) checked += (checked.empty() ? "" : "|") + item.text;
    return std::string("title ") + gtk_window_get_title(GTK_WINDOW(s.window)) + "\nchecked " + checked;
}

SaveAnswer ask(Shell& s, const std::string& question) {
    say(s, "asked " + question);
    // A preset answer is returned after the question has been reported, so a test sees the
    // question without any dialog.
    if (s.options.test_answer == "yes") return SaveAnswer::yes;
    if (s.options.test_answer == "no") return SaveAnswer::no;
    if (s.options.test_answer == "cancel") return SaveAnswer::cancel;
    // The function takes a printf format, so the question goes through "%s"; a file name in it may
    // contain a percent sign.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(s.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Cuelark");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_No", GTK_RESPONSE_NO, "_Yes",
                           GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
    // Runs an event loop of its own, so timers and page callbacks still fire while the question is
    // open.
    int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (answer == GTK_RESPONSE_YES) return SaveAnswer::yes;
    if (answer == GTK_RESPONSE_NO) return SaveAnswer::no;
    // Escape or the dialog's close button gives some other response, which counts as cancel and
    // keeps the window.
    return SaveAnswer::cancel;
}

// A message with an OK button; under test only its text is reported.
void tell(Shell& s, const std::string& text) {
    say(s, "told " + text);
    if (!s.options.test_answer.empty()) return;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(s.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Cuelark");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// The close guard: true lets the window close.
bool closing_guard(Shell& s) {
    *s.closing = true;
    // With the flag raised, sync_tick stops asking the page and the firewall thread drops its
    // prompt. Each path below that keeps the window lowers it again.
    try {
        // The normal bounds and the maximized flag are saved separately, so a maximized window can
        // come back maximized and still have a smaller size to return to.
        Geometry g = s.normal;
        g.maximized = s.maximized;
        save_window_geometry(g);
        // A try of its own, so that a failed autosave does not skip the question about unsaved
        // changes.
        try {
            s.services.autosave();
        } catch (...) {
        }
        if (!s.services.dirty()) return true;
        auto file = s.services.current_file();
        switch (ask(s, save_question(file))) {
        case SaveAnswer::cancel:
            *s.closing = false;
            return false;
        case SaveAnswer::no:
            return true;
        case SaveAnswer::yes: {
            // A show with a file name is saved in place; without a name, or with an empty one, the
            // save dialog supplies it. If that returns nullopt, the window stays open.
            std::optional<std::string> target = file && !file->empty() ? file : s.services.save_dialog();
            if (!target) {
                *s.closing = false;
                return false;
            }
            if (s.services.save_show_to(*target)) return true;
            // The changes would be lost with the window: say so and keep it open.
            tell(s, "The show could not be saved to " + *target + ". Choose another place with File > Save As.");
            *s.closing = false;
            return false;
        }
        }
    } catch (...) {
        // Any exception other than one from the autosave is logged here and lets the window close,
        // with the flag still raised.
        logcrash("closing_guard", std::current_exception());
    }
    return true;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    bool close = closing_guard(s);
    say(s, close ? "closing" : "kept");
    return close ? FALSE : TRUE;   // TRUE keeps the window
}

gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // The bounds of a maximized window are not recorded, since s.normal must keep those to go back
    // to.
    if (!s.maximized) {
        gtk_window_get_position(GTK_WINDOW(w), &s.normal.x, &s.normal.y);
        gtk_window_get_size(GTK_WINDOW(w), &s.normal.width, &s.normal.height);
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    // The event carries the full set of flags after the change, so this one bit gives the present
    // state.
    static_cast<Shell*>(data)->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

// The server's own pages stay in the window; any other address opens in the default browser.
bool ours(const Shell& s, const std::string& uri) {
    std::string base = s.options.url.substr(0, s.options.url.find('/', std::string("http://").size()) + 1);
    return uri.rfind(base, 0) == 0 || uri == "about:blank" || uri.empty();
}

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // Responses are left to WebKit. The cast below holds for the other two types, navigation and
    // new window, which both carry a navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (ours(s, target)) return FALSE;
    webkit_policy_decision_ignore(decision);
    // Only web addresses go on to the browser; a target with any other scheme is dropped without a
    // report.
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        say(s, "browser " + target);
        if (!s.options.control) gtk_show_uri_on_window(GTK_WINDOW(s.window), target.c_str(), GDK_CURRENT_TIME, nullptr);
    }
    // TRUE tells WebKit that the decision has been made here; FALSE above leaves it to the
    // default, which goes ahead.
    return TRUE;
}

// A page's own window (the channel sheet, the scenes pop-out): a plain window of its own that
// closes when the page closes it.
GtkWidget* on_create(WebKitWebView* parent, WebKitNavigationAction*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // WebKit requires the view returned from "create" to be related to the one that asked for it.
    GtkWidget* view = webkit_web_view_new_with_related_view(parent);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(s.window));
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(GTK_WINDOW(win), 900, 700);
    s.popups.push_back(win);
    // Runs however the window goes, by the user, the page or the "close popups" command, so the
    // list keeps no pointer to a destroyed window.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer d) {
        auto& popups = static_cast<Shell*>(d)->popups;
        popups.erase(std::remove(popups.begin(), popups.end(), w), popups.end());
    }), &s);
    gtk_window_set_title(GTK_WINDOW(win), "Cuelark");
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), &s);
    // The window stays hidden until WebKit says that the new view is ready to be seen.
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer w) {
        gtk_widget_show_all(GTK_WIDGET(w));
    }), win);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), win);
    g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer d) -> gboolean {
        auto& shell = *static_cast<Shell*>(d);
        say(shell, "print");
        return shell.options.control;   // under test the print dialog is not shown
    }), &s);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer) { return TRUE; }), nullptr);
    say(s, "popup");
    // Nothing is loaded here: WebKit itself loads the requested page into the returned view.
    return view;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    say(s, "loaded");
    // Gives the page a second to set itself up. The timer then waits its own 700 ms before the
    // first tick, so the first question comes about 1.7 seconds after the load.
    g_timeout_add_once(1000, [](gpointer d) { start_polling(*static_cast<Shell*>(d)); }, &s);
}

// The window, or the whole screen (open menus are windows of their own).
void screenshot(Shell& s, const std::string& path, bool whole_screen) {
    GdkWindow* gw = whole_screen ? gdk_get_default_root_window() : gtk_widget_get_window(s.window);
    // A widget that is not realized has no GDK window to take a picture of.
    if (!gw) return say(s, "error no window");
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (!shot) return say(s, "error no picture");
    bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    say(s, saved ? "shot " + path : "error not saved");
}

// Carries out one line of standard input and reports the outcome. The menu and close commands go
// through the same signals as a user's click, so they test the real handlers.
void command(Shell& s, const std::string& line) {
    // The number is the length of the command word with its space: "menu Open" with 5 gives
    // "Open", and a line with nothing behind the space gives an empty text.
    auto arg = [&line](size_t skip) { return line.size() > skip ? line.substr(skip) : std::string(); };
    if (line.rfind("menu ", 0) == 0) {
        auto it = s.items.find(arg(5));
        if (it == s.items.end()) return say(s, "error no item " + arg(5));
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
        say(s, "ok");
    } else if (line == "state") {
        say(s, state_line(s));
    } else if (line.rfind("eval ", 0) == 0) {
        // The reply comes when the script is done, so replies to later commands can arrive before
        // it.
        eval(s, arg(5), [&s](std::optional<std::string> r) { say(s, "eval " + r.value_or("(failed)")); });
    } else if (line.rfind("answer ", 0) == 0) {
        // Used by ask from now on. An empty argument brings the dialogs back, both the question
        // and the message of tell.
        s.options.test_answer = arg(7);
        say(s, "ok");
    } else if (line == "close popups") {
        // Loops over a copy, because each destroy runs the handler that erases the window from
        // s.popups.
        for (GtkWidget* w : std::vector<GtkWidget*>(s.popups)) gtk_widget_destroy(w);
        say(s, "ok");
    } else if (line == "close") {
        // No "ok" here: on_delete reports "closing" or "kept" once the guard has decided.
        gtk_window_close(GTK_WINDOW(s.window));
    } else if (line.rfind("shot ", 0) == 0) {
        screenshot(s, arg(5), false);
    } else if (line.rfind("screen ", 0) == 0) {
        screenshot(s, arg(7), true);
    } else if (line.rfind("open ", 0) == 0) {
        auto it = s.tops.find(arg(5));
        if (it == s.tops.end()) return say(s, "error no menu " + arg(5));
        gtk_menu_shell_select_item(GTK_MENU_SHELL(s.bar), it->second);
        say(s, "ok");
    } else if (line == "dismiss") {
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(s.bar));
        say(s, "ok");
    } else {
        say(s, "error unknown command");
    }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // The end of the input stops the commands but not the window.
    if (condition & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
    gchar* text = nullptr;
    gsize len = 0;
    // Failure and end of file end the watch as well; g_free accepts the text if it is still null.
    if (g_io_channel_read_line(channel, &text, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_free(text);
        return G_SOURCE_REMOVE;
    }
    // The line is read with its terminator, which is cut off below.
    std::string line(text, len);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    command(s, line);
    return G_SOURCE_CONTINUE;
}

// Carries the warning from the firewall thread to the UI thread: created there with new, deleted
// by firewall_box.
struct Prompt {
    Shell* shell;
    std::string text;
};

// Runs on the UI thread: the Yes/No warning, and the fix on a thread of its own for Yes (it
// blocks until the user answers the approval prompt).
void firewall_box(gpointer data) {
    std::unique_ptr<Prompt> p(static_cast<Prompt*>(data));
    Shell& s = *p->shell;
    try {
        say(s, "firewall " + p->text);
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(s.window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                GTK_BUTTONS_YES_NO, "%s", p->text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), "Cuelark");
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_YES);
        int answer = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        if (answer != GTK_RESPONSE_YES || !s.services.firewall_fix) return;
        // The thread gets its own copy of the function and no reference to the window record, as
        // it can run on after the window is gone.
        std::thread([fix = s.services.firewall_fix] {
            try {
                fix();
            } catch (...) {
                // An exception that left a thread's function would end the whole process.
                logcrash("firewall_prompt", std::current_exception());
            }
        }).detach();
    } catch (...) {
        logcrash("firewall_prompt", std::current_exception());
    }
}

// Asks once per launch whether to let phones through the firewall, 3 seconds after the start.
void firewall_prompt(Shell& s) {
    // The thread keeps its own copies: the window may be gone before it wakes.
    std::thread([shell = &s, warning = s.services.firewall_warning, closing = s.closing] {
        // Linux allows thread names of 15 characters, which this one fills exactly; a longer name
        // would be refused.
        pthread_setname_np(pthread_self(), "firewall-prompt");
        try {
            std::this_thread::sleep_for(FIREWALL_PROMPT_DELAY);
            // The flag is read after the sleep and again after the warning call, so a close begun
            // during either drops the prompt. The thread itself never reads through shell; it only
            // passes the pointer on.
            if (*closing || !warning) return;
            auto text = warning();
            if (!text || *closing) return;
            // Runs only while the event loop (and so the window record) is alive.
            g_idle_add_once(firewall_box, new Prompt{shell, *text});
        } catch (...) {
            logcrash("firewall_prompt", std::current_exception());
        }
    }).detach();
}

// The start hook: the menu's helpers and the firewall prompt.
void on_start(Shell& s) {
    trace("on_start");
    trace("native_feel done");
    trace("autoclose done");
    // The fallback for a page that never reports a finished load: polling starts after 20 seconds
    // anyway, and the timer removes itself.
    g_timeout_add_seconds(static_cast<guint>(PAGE_LOAD_WAIT.count()), [](gpointer d) {
        start_polling(*static_cast<Shell*>(d));
        return G_SOURCE_REMOVE;
    }, &s);
    firewall_prompt(s);
}

// Gives the smallest box around all monitors. One of 1920x1080 at 0,0 beside one of 2560x1440 at
// 1920,0 gives left 0, right 4480 and bottom 1440, so 4480 by 1440.
ScreenBox screens() {
    ScreenBox box;
    GdkDisplay* display = gdk_display_get_default();
    int n = display ? gdk_display_get_n_monitors(display) : 0;
    int right = 0, bottom = 0;
    for (int i = 0; i < n; ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        // The first monitor supplies the starting values; starting from 0 would stretch the box to
        // the origin even where no monitor lies there.
        if (i == 0) {
            box.left = r.x;
            box.top = r.y;
            right = r.x + r.width;
            bottom = r.y + r.height;
        }
        box.left = std::min(box.left, r.x);
        box.top = std::min(box.top, r.y);
        right = std::max(right, r.x + r.width);
        bottom = std::max(bottom, r.y + r.height);
    }
    box.width = right - box.left;
    box.height = bottom - box.top;
    return box;
}

void activate(GtkApplication* app, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    // A dark booth: the menu bar and the dialogs follow the page's dark look.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    s.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(s.window), s.options.title.c_str());

    auto saved = load_window_geometry(screens());
    Geometry g = saved.value_or(Geometry{});
    gtk_window_set_default_size(GTK_WINDOW(s.window), g.width, g.height);
    if (saved) gtk_window_move(GTK_WINDOW(s.window), g.x, g.y);
    // Without saved bounds the window starts maximized. The size set above is then what it returns
    // to when the user restores it.
    if (!saved || g.maximized) gtk_window_maximize(GTK_WINDOW(s.window));
    // The starting value, in place until on_configure records the first real bounds.
    s.normal = g;

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), menu_bar(s), FALSE, FALSE, 0);
    s.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GdkRGBA background;
    gdk_rgba_parse(&background, BACKGROUND);
    // The view shows this colour until the page paints, where its default would flash white.
    webkit_web_view_set_background_color(s.view, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(s.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(s.window), box);

    // The handlers are connected before the load and the show, so that the first load and
    // configure events reach them.
    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), &s);
    g_signal_connect(s.window, "window-state-event", G_CALLBACK(on_window_state), &s);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load), &s);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_policy), &s);
    g_signal_connect(s.view, "create", G_CALLBACK(on_create), &s);
    // No browser context menu (back, reload, inspect) over the dashboard.
    g_signal_connect(s.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                              WebKitHitTestResult*, gpointer) { return TRUE; }), nullptr);
    webkit_web_view_load_uri(s.view, s.options.url.c_str());
    gtk_widget_show_all(s.window);

    s.blocker = std::make_unique<platform::SleepBlocker>(gtk_sleep_kind(app, GTK_WINDOW(s.window)));
    // Given back as the window goes, while the application is still registered with the session
    // (once the event loop has returned, the session connection is gone).
    g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
        auto& shell = *static_cast<Shell*>(d);
        if (shell.blocker) shell.blocker->stop();
    }), &s);
    // A refused hold is only reported; the window works on without it.
    bool held = s.blocker->start();
    say(s, std::string("sleep blocker ") + (held ? "held" : "not held"));

    if (s.options.control) {
        GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
        // Commands arrive through the event loop on the UI thread, so command can touch the
        // widgets directly.
        g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &s);
    }
    on_start(s);
}

}  // namespace

// With no file, or an empty name, the question reads "Save changes to this show before exiting?".
std::string save_question(const std::optional<std::string>& current_file) {
    std::string name = current_file && !current_file->empty() ? file_name_of(*current_file) : "this show";
    return "Save changes to " + name + " before exiting?";
}

// Unlike gtk_init, which ends the process when no display can be opened, this call returns false
// and leaves the choice to the caller.
bool open_display(int& argc, char**& argv) { return gtk_init_check(&argc, &argv); }

void run_window(const WindowOptions& options, const ShellServices& services) {
    // The callbacks hold this record's address, so it must stay in place until g_application_run
    // has returned.
    Shell s;
    s.options = options;
    s.services = services;
    // Non-unique, so a second launch runs as an application of its own and is not handed to the
    // first.
    s.app = gtk_application_new("com.vantleworks.Cuelark", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(s.app, "activate", G_CALLBACK(activate), &s);
    g_application_run(G_APPLICATION(s.app), 0, nullptr);
    // Follows the stop in the window's destroy handler; the blocker is null if activate never got
    // as far as creating it.
    if (s.blocker) s.blocker->stop();
    say(s, "closed");
    g_object_unref(s.app);
}

}  // namespace desktop
