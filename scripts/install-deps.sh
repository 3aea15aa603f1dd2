#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are not touched, and apt is only asked
# when something is missing. Run as root (or through sudo).
#   --windows  also the mingw-w64 cross compiler, wine and the zh_CN.UTF-8 locale
#              for the Windows configuration (windows/).
set -euo pipefail

windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libusb-1.0-0-dev
  qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5sql5-sqlite libqwt-qt5-dev qttranslations5-l10n
  umockdev libumockdev-dev libglib2.0-dev
  libmodbus-dev
  xvfb xauth xdotool x11-apps x11-utils imagemagick fonts-wqy-microhei sqlite3 libsqlite3-dev poppler-utils
  clang libclang-rt-14-dev
  postgresql-15 libqt5sql5-psql
)
if ((windows)); then
  packages+=(g++-mingw-w64-x86-64 wine locales)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The Windows tests run wine under a Chinese locale, which gives the ANSI code page 936.
generate_chinese_locale() {
  if locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
    return
  fi
  if grep -q '^# *zh_CN\.UTF-8 UTF-8' /etc/locale.gen; then
    $SUDO sed -i 's/^# *\(zh_CN\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^zh_CN\.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ((windows)); then
  generate_chinese_locale
fi
