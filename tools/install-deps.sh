#!/usr/bin/env bash
# Installs the Debian packages the build needs. Run as root it installs what is
# missing (after an apt-get update); run as anyone else it only reports.
set -euo pipefail

# The one list of build and test dependencies. Extend it here, nowhere else.
packages=(
  g++
  make
  cmake
  ninja-build
  pkg-config
  clang-format
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nlohmann-json3-dev
  libicu-dev
  libasio-dev
  libssl-dev
  openssl
  # The content filter: the packet queue, the rules that feed it, and the network test's
  # namespace, local server certificate and client.
  libnetfilter-queue-dev
  iptables
  iproute2
  curl
  # A real QUIC client and server for the filter's QUIC test.
  ngtcp2-client
  ngtcp2-server
  # HTTPS to the account's web API server (Platform's CurlHttpTransport).
  libcurl4-openssl-dev
  # The daemon and the filter tell systemd when they serve and that they are still at work
  # (sd_notify, sd_watchdog_enabled).
  libsystemd-dev
  # The native-messaging host's browser test: headless Chromium starts the host for a test
  # extension. The agent's block page and DevTools driver tests run it too.
  chromium
  # The agent's blocked-app overlay: its X11 window (click-through by an empty input shape,
  # cut to the rounded card by the Shape extension where no compositor runs, centred by
  # RandR), the card drawn with cairo in fonts fontconfig finds, and for its tests
  # a private X server, its cookie and the clicks XTest sends.
  libx11-dev
  libxext-dev
  libxfixes-dev
  libxrandr-dev
  libxtst-dev
  libcairo2-dev
  libfontconfig-dev
  fonts-dejavu-core
  xvfb
  xauth
  # `make install`: systemd-analyze judges the unit files, setsid and setpriv start the
  # programs and drop to the user's rights, unshare gives the install test its namespace.
  systemd
  util-linux
  procps
  # The fuzz targets: clang with libFuzzer and its sanitizer runtimes.
  clang
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run as root to install them: sudo $0" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
