/*
 * Starts the desktop window. It loads the page from the resource directory beside the running
 * executable, or substitutes an explanatory page when that fails. It then builds links from the
 * environment-adjusted settings and hands a shared Bridge to the window. Read failures and
 * settings warnings go to standard error.
 */
#include <exception>
#include <iostream>

#include "process.h"
#include "window.h"

namespace tallyhawk::app {

namespace fs = std::filesystem;

namespace {

// Replaces &, <, > and double quotes with entities so the directory name shows as text inside the
// fallback page.
std::string html_escape(std::string_view text) {
    std::string result;
    for (char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            default:
                result += c;
        }
    }
    return result;
}

// Shown instead of the page when its file is missing, so that the user sees why.
std::string missing_page(const fs::path& dir) {
    return "<!doctype html><meta charset=\"utf-8\"><body style=\"font-family:sans-serif;"
           "padding:2em\"><h1>Zentrel cannot start</h1><p>The page file <code>ui.html</code> "
           "was not found in <code>" +
           html_escape(dir.string()) + "</code>. Please reinstall Zentrel.</p></body>";
}

}  // namespace

int run_desktop() {
    const fs::path dir = resource_dir(self_executable_path());
    WindowLayout layout;
    if (auto page = read_page(dir)) {
        layout.page_html = std::move(*page);
    } else {
        std::cerr << "zentrel: cannot read " << (dir / PAGE_FILE).string() << '\n';
        layout.page_html = missing_page(dir);
    }
    const LinkSettings settings = load_link_settings(default_link_settings(), std::cerr);
    auto bridge = std::make_shared<Bridge>(make_desktop_bridge(build_links(settings)));
    // An exception from creating or running the window is printed and becomes exit code 1;
    // otherwise the window's run result is the exit code.
    try {
        return create_desktop_window(std::move(layout), std::move(bridge))->run();
    } catch (const std::exception& e) {
        std::cerr << "zentrel: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace tallyhawk::app
