#!/bin/sh
# Installs the Debian packages the build needs, or says how to.
set -eu
# One package a line, so that additions merge cleanly.
packages="
cmake ninja-build g++ make
googletest libgtest-dev libgmock-dev libbenchmark-dev
libpng-dev zlib1g-dev libcli11-dev
libfltk1.3-dev libx11-dev libcurl4-openssl-dev
xvfb xauth xdotool
nlohmann-json3-dev
libssl-dev
libcpp-httplib-dev
pkg-config
libgdal-dev
libembree-dev
libopenexr-dev
clang libclang-rt-14-dev
nodejs
npm
chromium
dpkg-dev
slurm-wlm
munge
"
# A package that an installed one provides counts as present: a Node.js
# build that brings its own npm provides "npm", and Debian's npm would
# conflict with it.
provided() {
    dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null |
        grep "^install ok installed|" | cut -d'|' -f2 | tr ',' '\n' |
        sed 's/ *(.*//; s/^ *//' | grep -qx "$1"
}
missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
        ! provided "$p"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing
else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install -y$missing"
    exit 1
fi
