// The Linux back end of the desktop window: GTK 3 with WebKit2GTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "window.h"

namespace tallyhawk::app {

namespace {

// The registered script message handler name; it must match messageHandlers.zentrel in
// POST_EXPRESSION.
constexpr const char* HANDLER = "zentrel";
// Substituted for the POST placeholder of bridge_script.
constexpr const char* POST_EXPRESSION =
    "function (text) { window.webkit.messageHandlers.zentrel.postMessage(text); }";

// An answer travelling from a worker thread to the UI thread.
struct PendingAnswer {
    WebKitWebView* view;  // one reference held until delivered
    // Text produced by answer_script.
    std::string script;
};

// Runs once on the GTK main loop. It takes ownership of the heap PendingAnswer, evaluates the
// script ignoring its result, and releases the view reference taken when the answer was queued.
gboolean deliver_answer(gpointer data) {
    const std::unique_ptr<PendingAnswer> answer(static_cast<PendingAnswer*>(data));
    webkit_web_view_evaluate_javascript(answer->view, answer->script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    g_object_unref(answer->view);
    return G_SOURCE_REMOVE;
}

// The page is the window's only content: it may not navigate away, and opens no windows.
// Links go through `Api.open` to the user's browser instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Requests to open new windows are refused outright.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as responses, are left to WebKit's default by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only about: URIs may load; every other navigation, including clicked links, is ignored.
    if (uri != nullptr && std::string_view(uri).starts_with("about:")) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Owns the GTK window and web view. `this` is passed as signal user data, so the object must
// outlive the view's message handling, which is the case while run() is in gtk_main.
class GtkDesktopWindow final : public DesktopWindow {
  public:
    GtkDesktopWindow(WindowLayout layout, std::shared_ptr<Bridge> bridge)
        : m_layout(std::move(layout)), m_bridge(std::move(bridge)) {
        g_set_prgname("zentrel");  // the window class that the desktop entry names
        g_set_application_name("Zentrel");
        // The program's arguments belong to the program, not to GTK.
        if (!gtk_init_check(nullptr, nullptr)) {
            // Thrown from the constructor, so the error reaches whoever called
            // create_desktop_window.
            throw std::runtime_error("cannot open the display");
        }
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), m_layout.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(m_window), m_layout.width, m_layout.height);
        // The hints are zeroed, and only the minimum size is flagged as set.
        GdkGeometry hints{};
        hints.min_width = m_layout.min_width;
        hints.min_height = m_layout.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // Closing the window ends gtk_main, which lets run() return.
        g_signal_connect(m_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

        m_view = create_view();
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        // create_view attached the bridge script before this load, so window.Api exists before the
        // page's own scripts run.
        webkit_web_view_load_html(m_view, m_layout.page_html.c_str(), nullptr);
    }

    int run() override {
        gtk_widget_show_all(m_window);
        gtk_main();
        // The counter is shared with detached refresh threads.
        if (m_in_flight->load() > 0) {
            // A refresh still runs the engine on another thread and cannot be interrupted;
            // end the process without tearing down what that thread is using.
            std::fflush(nullptr);
            // _Exit skips static destructors and atexit handlers, which is why stdio buffers are
            // flushed first; the exit code stays 0, as on a normal return.
            std::_Exit(0);
        }
        return 0;
    }

  private:
    // The message signal and handler are set up before the view exists, so no early post is lost.
    // The script goes only into the top frame, at document start.
    WebKitWebView* create_view() {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        g_signal_connect(manager, (std::string("script-message-received::") + HANDLER).c_str(),
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler(manager, HANDLER);
        WebKitUserScript* script = webkit_user_script_new(
            bridge_script(POST_EXPRESSION).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        // The content manager keeps its own reference after add_script, so this one can be
        // dropped.
        webkit_user_script_unref(script);

        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
        g_object_unref(manager);  // the view holds its own reference
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // Developer tools stay off; console output goes to stdout only under ZENTREL_TRACE=1.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_enabled());
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        // The view's minimum size matches the window's minimum size hint.
        gtk_widget_set_size_request(GTK_WIDGET(view), m_layout.min_width, m_layout.min_height);
        return view;
    }

    // A static trampoline for the C signal. Messages that are not strings, or do not parse, are
    // dropped without an answer. The string from jsc_value_to_string is freed once PageCall holds
    // its own copies.
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            return;
        }
        gchar* text = jsc_value_to_string(value);
        const auto call = parse_page_call(text);
        g_free(text);
        if (call) {
            static_cast<GtkDesktopWindow*>(self)->handle(*call);
        }
    }

    // refresh runs on a worker thread and open runs here on the UI thread; both answer through the
    // idle queue. shown is only traced. An unknown op with a nonzero id is answered null so the
    // page's promise still settles, while id 0 never gets an answer.
    void handle(const PageCall& call) {
        if (call.op == "refresh") {
            refresh_in_background(call.id);
        } else if (call.op == "open") {
            answer(call.id, m_bridge->open(call.arg));
        } else if (call.op == "shown") {
            if (trace_enabled()) {
                std::cerr << "zentrel: page shows " << call.arg << std::endl;
            }
        } else if (call.id != 0) {
            answer(call.id, nullptr);
        }
    }

    // Runs on the UI thread.
    void answer(long long id, const Json& result) {
        // The extra view reference keeps the view alive until deliver_answer releases it.
        g_idle_add(deliver_answer, new PendingAnswer{WEBKIT_WEB_VIEW(g_object_ref(m_view)),
                                                     answer_script(id, result)});
    }

    // The engine run takes seconds; it must not freeze the window.
    void refresh_in_background(long long id) {
        // The thread takes its own view reference and shared_ptr copies, so it does not depend on
        // this object staying alive.
        auto* view = WEBKIT_WEB_VIEW(g_object_ref(m_view));
        auto bridge = m_bridge;
        auto in_flight = m_in_flight;
        // Counted before the thread starts, so run() sees the refresh even if the thread has not
        // begun.
        ++*in_flight;
        try {
            std::thread([view, bridge, in_flight, id] {
                // g_idle_add is safe from any thread; the answer runs on the UI thread.
                g_idle_add(deliver_answer,
                           new PendingAnswer{view, answer_script(id, bridge->refresh())});
                // Decremented only after the answer is queued.
                --*in_flight;
            }).detach();
        } catch (const std::exception& e) {
            // Reached when the thread cannot be started: the count is undone, and the page gets a
            // failure record through the view reference already taken.
            --*in_flight;
            g_idle_add(deliver_answer,
                       new PendingAnswer{view, answer_script(id, engine_failed_record(e.what()))});
        }
    }

    WindowLayout m_layout;
    std::shared_ptr<Bridge> m_bridge;
    // Held through a shared_ptr so detached threads can still update it after this object is gone.
    std::shared_ptr<std::atomic<int>> m_in_flight = std::make_shared<std::atomic<int>>(0);
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
};

}  // namespace

std::unique_ptr<DesktopWindow> create_desktop_window(WindowLayout layout,
                                                     std::shared_ptr<Bridge> bridge) {
    // Any exception from the constructor, such as a missing display, reaches the caller.
    return std::make_unique<GtkDesktopWindow>(std::move(layout), std::move(bridge));
}

}  // namespace tallyhawk::app
