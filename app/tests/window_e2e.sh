#!/usr/bin/env bash
# Opens the zentrel window under Xvfb with a temporary HOME that holds a small Claude Code log
# tree, waits until the page shows figures and saves a screenshot of the window.
#
#   window_e2e.sh ZENTREL SCREENSHOT.png
#
# ZENTREL_E2E_THEME=dark takes the screenshot in the dark theme. Exits 77 (skipped) when
# xvfb-run is not installed.
set -euo pipefail

# Inside Xvfb (the script runs itself there): start the window, wait for the page's report,
# take the screenshot.
if [ "${1:-}" = --inside ]; then
    zentrel=$2 screenshot=$3 log=$4
    "$zentrel" >"$log" 2>&1 &
    pid=$! shown=""
    for _ in $(seq 1 600); do
        if grep -q "page shows figures" "$log"; then shown=figures; break; fi
        if grep -q "page shows error" "$log"; then shown=error; break; fi
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.2
    done
    if [ -n "$shown" ]; then
        sleep 1  # let the gauges finish their animation
        import -window root "$screenshot"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$shown" = figures ]
    exit
fi

zentrel=${1:?usage: window_e2e.sh ZENTREL SCREENSHOT.png}
screenshot=${2:?usage: window_e2e.sh ZENTREL SCREENSHOT.png}

if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "SKIPPED: xvfb-run is not installed (Debian package xvfb); the window test needs it."
    exit 77
fi
if ! command -v import >/dev/null 2>&1; then
    echo "FAILED: ImageMagick's import is needed for the screenshot (Debian package imagemagick)."
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
log=$work/zentrel.log

# Two requests in the last hour, so that the current five-hour window is active.
stamp() { date -u -d "$1" +%Y-%m-%dT%H:%M:%S.000Z; }
project=$home/.claude/projects/-home-dev-demo
mkdir -p "$project"
line() {  # time, message id, request id, input, output, cache creation, cache read
    printf '{"type":"assistant","timestamp":"%s","sessionId":"demo-session","requestId":"%s",' "$1" "$3"
    printf '"cwd":"/home/dev/demo","message":{"id":"%s","model":"claude-sonnet-4-20250514",' "$2"
    printf '"usage":{"input_tokens":%s,"output_tokens":%s,' "$4" "$5"
    printf '"cache_creation_input_tokens":%s,"cache_read_input_tokens":%s}}}\n' "$6" "$7"
}
{
    printf '{"type":"user","timestamp":"%s","sessionId":"demo-session","message":{"role":"user","content":"Refactor the parser"}}\n' "$(stamp '-50 minutes')"
    line "$(stamp '-48 minutes')" msg_e2e_1 req_e2e_1 2400 3100 1200 9000
    line "$(stamp '-20 minutes')" msg_e2e_2 req_e2e_2 1800 2600 0 15000
    line "$(stamp '-5 minutes')" msg_e2e_3 req_e2e_3 900 1700 300 21000
} >"$project/demo-session.jsonl"

theme_env=()
if [ "${ZENTREL_E2E_THEME:-light}" = dark ]; then
    theme_env=(GTK_THEME=Adwaita:dark)
fi

status=0
env -u CLAUDE_CONFIG_DIR HOME="$home" ZENTREL_TRACE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    "${theme_env[@]}" \
    xvfb-run -a -s "-screen 0 940x740x24" bash "$0" --inside "$zentrel" "$screenshot" "$log" \
    || status=$?

echo "--- zentrel's output"
cat "$log"
if [ "$status" -ne 0 ]; then
    echo "FAILED: the window did not show figures (see the page report above)."
    exit 1
fi
echo "screenshot: $screenshot"
