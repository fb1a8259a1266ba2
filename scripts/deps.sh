#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: when
# everything is present it only asks dpkg and returns within a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  g++-mingw-w64-x86-64-posix
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev zlib1g-dev
  libcli11-dev libyaml-cpp-dev
  libprotobuf-dev protobuf-compiler
  libnghttp2-dev libssl-dev
  libgrpc++-dev protobuf-compiler-grpc
  libzstd-dev zstd
  python3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsqlite3-dev sqlite3 openssl
  gdisk fdisk
  libxxhash-dev xxhash
  ntfs-3g ntfs-3g-dev sleuthkit dosfstools
  libcpp-httplib-dev libpugixml-dev
  qemu-utils
  strace
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
