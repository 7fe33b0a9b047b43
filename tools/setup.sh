#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test Tessarix: installs the
# Debian packages the build and the tests need (skipping what is already
# there) and the front end's npm packages from its lockfile. Safe to re-run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libidn2-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libarchive-dev libbrotli-dev libboost-dev libboost-system-dev libicu-dev
  libcpp-httplib-dev libpng-dev libjpeg-dev libwebp-dev
  7zip aria2 curl libarchive-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  webkit2gtk-driver xvfb xauth x11-utils xdotool dbus-daemon
  chromium nodejs npm
  fonts-wqy-microhei
  python3 python3-pip python3-venv python3-dev python3-av python3-pyflakes ffmpeg
  stress-ng sysstat
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    # The machine's own Node.js may come from outside Debian; keep it.
    if { [ "$p" = nodejs ] || [ "$p" = npm ]; } && command -v "${p/nodejs/node}" >/dev/null; then
      continue
    fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The front end, and the official API clients the tests run against the
# desktop's loopback APIs.
for project in ui tests/clients; do
  if [ -f "$here/$project/package-lock.json" ]; then
    stamp="$here/$project/node_modules/.lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$here/$project/package-lock.json" "$stamp"; then
      (cd "$here/$project" && npm ci --no-audit --no-fund)
      cp "$here/$project/package-lock.json" "$stamp"
    fi
  fi
done
