#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all present.
set -euo pipefail

packages=(
    g++-mingw-w64-x86-64-win32
    mingw-w64-x86-64-dev
    wine
    wine64
    rapidjson-dev
    libz-mingw-w64-dev
    googletest
    cmake
    make
    # The host-team checks: an MSVC-mode compile and link.exe-style link
    # against Brisko.lib, and the release zip.
    clang-14
    lld-14
    llvm-14
    zip
    unzip
    # The native fuzz targets: libFuzzer and the sanitizer runtimes, and the
    # native zlib that the log archive reader's target inflates with.
    libclang-rt-14-dev
    zlib1g-dev
    # The second compiler's static analysis (scripts/lint.sh); clang-14 and
    # lld-14 above build and link the clang preset (lld-14 brings only the
    # versioned ld.lld-14, which the clang toolchain file names).
    clang-tidy-14
    # The compiler cache, which the toolchain files use when present: a second
    # build of the same sources (the checked build, a nested clone) comes from it.
    ccache
    # The packet timeline's browser test renders the page in headless Chromium
    # (its --screenshot and --dump-dom need no driver); the font gives the
    # screenshot the same glyphs on every machine.
    chromium
    fonts-dejavu-core
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
