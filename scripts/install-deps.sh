#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with, when they are missing.
# Idempotent and non-interactive; prints nothing when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcjson-dev libkissfft-dev libbz2-dev
  liblua5.1-0-dev lua5.1 lua-filesystem
  libgtest-dev libbenchmark-dev
  openjdk-17-jdk-headless
  libsndfile1-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
