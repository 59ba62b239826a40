#!/usr/bin/env bash
# Builds the Debian package of KIV from the optimised build (the `package` preset: the release
# build without tests or benchmarks, installed under /usr) and prints its path:
#   build/package/kiv_<version>+<commits>_<arch>.deb
# Install it with `sudo apt install ./build/package/kiv_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
    echo "==> $*" >&2
}

step "Checking the Debian packages the build needs (installs the missing ones)..."
scripts/install-deps.sh --runtime >&2
step "Configuring the package build..."
# The build number is the number of commits: the package's version grows with every change.
cmake --preset package -DKIV_BUILD_NUMBER="$(git rev-list --count HEAD)" >/dev/null
step "Building KIV optimised (the first build takes a long while)..."
cmake --build --preset package >&2
step "Making the Debian package..."
rm -f build/package/kiv_*.deb
(cd build/package && cpack -G DEB >&2)
ls build/package/kiv_*.deb
