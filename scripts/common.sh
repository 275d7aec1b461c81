# Shared by scripts/run and scripts/test: packages, build folders, parallelism.
# shellcheck shell=bash

ZANB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZANB_JOBS=$(nproc 2>/dev/null || echo 2)

# Every Debian package the build, the tests and the main job need.
ZANB_PACKAGES=(
  build-essential cmake ninja-build pkg-config binutils
  openssl libssl-dev
  libusb-1.0-0-dev libevent-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  util-linux procps
)

zanb_ensure_packages() {
  local missing=() p
  for p in "${ZANB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    { "${sudo[@]}" apt-get update -q && "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; }
}

# zanb_build <build dir> [extra cmake args...]
zanb_build() {
  local dir=$1; shift
  cmake -S "$ZANB_ROOT" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$ZANB_JOBS"
}
