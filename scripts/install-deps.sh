#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config mold python3
  libssl-dev libargon2-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg libzip-dev zlib1g-dev libgumbo-dev libpugixml-dev libboost1.81-dev libblkid-dev
  libtag1-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libtiff-dev
  libwebkit2gtk-4.1-dev libglib2.0-dev libsystemd-dev libnss3-dev libnss3-tools libacl1-dev acl
  dbus-daemon xvfb xauth x11-utils webkit2gtk-driver bubblewrap xdg-dbus-proxy gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-libav vlc
  curl openssl qpdf
  iproute2 util-linux python3-zeroconf pkexec
  systemd python3-seccomp
  chromium
  desktop-file-utils appstream lintian dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's npm packages, exactly as the lock file pins them. Installed
# again only when node_modules is missing or was installed from another
# lock file (its hash is kept beside the packages).
# The browser client's test suite has a lock of its own (Playwright drives
# Debian's chromium, so no browser is downloaded).
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/frontend" "$root/tests/e2e/web"; do
  lock_hash=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  stamp="$dir/node_modules/.zelvane-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    echo "$lock_hash" >"$stamp"
  fi
done
