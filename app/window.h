#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge.h"

// The desktop window: a web view showing ui.html with the bridge attached as `window.Api`.
// A platform back end implements DesktopWindow; everything else here is shared by all of them.
namespace tallyhawk::app {

inline constexpr std::string_view WINDOW_TITLE = "Zentrel \u00b7 Korvane";
inline constexpr const char* PAGE_FILE = "ui.html";

struct WindowLayout {
    std::string title{WINDOW_TITLE};
    int width = 940;
    int height = 740;
    int min_width = 780;
    int min_height = 600;
    std::string page_html;
};

class DesktopWindow {
  public:
    virtual ~DesktopWindow() = default;
    // Shows the window and runs the event loop until the window is closed; returns the
    // process exit code.
    virtual int run() = 0;
};

// This platform's window (GTK 3 with WebKit2GTK 4.1 on Linux). `bridge` serves the page's
// calls, possibly from other threads, for as long as the process lives.
std::unique_ptr<DesktopWindow> create_desktop_window(WindowLayout layout,
                                                     std::shared_ptr<Bridge> bridge);

// ---- shared by the back ends -------------------------------------------------------------

// The directory of the program's data files: the executable's own directory when ui.html lies
// beside it (a build tree), else <prefix>/share/zentrel for an executable in <prefix>/bin.
std::filesystem::path resource_dir(const std::filesystem::path& executable);

// The page's text, or nothing when it cannot be read.
std::optional<std::string> read_page(const std::filesystem::path& dir);

// One message from the page. The page posts JSON text {"id", "op", "arg"}: "refresh" and
// "open" expect an answer for their id; "shown" reports what the page now displays.
struct PageCall {
    long long id = 0;
    std::string op;
    std::string arg;
};

std::optional<PageCall> parse_page_call(std::string_view text);

// The script that hands an answer back to the page's pending call `id`.
std::string answer_script(long long id, const Json& result);

// The script injected before the page's own: defines `window.Api` with the promise-returning
// operations `refresh()` and `open(key)`, posting through `post_expression` (a JavaScript
// function expression that sends one string to the native side).
std::string bridge_script(std::string_view post_expression);

// Whether the page's "shown" reports are written to standard error (ZENTREL_TRACE=1): end-to-
// end tests wait for them.
bool trace_enabled();

// Window start: reads the page, creates the window with the bridge and runs it until closed.
int run_desktop();

}  // namespace tallyhawk::app
