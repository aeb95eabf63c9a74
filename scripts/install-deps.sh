#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkg-config clang-format
    nlohmann-json3-dev libsimdjson-dev libhowardhinnant-date-dev tzdata
    libcli11-dev libfmt-dev libcurl4-openssl-dev libssl-dev libutf8proc-dev
    libsqlite3-dev sqlite3 libxxhash-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    tmux xvfb xauth imagemagick python3
)

# `--fuzz`: what `make fuzz` needs besides, clang and libFuzzer's runtime.
if [ "${1:-}" = "--fuzz" ]; then
    PACKAGES+=(clang libclang-rt-dev)
    if [ -d /usr/lib/llvm-14 ]; then
        PACKAGES+=(libclang-rt-14-dev)
    fi
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing missing packages: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
