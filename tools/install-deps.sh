#!/usr/bin/env bash
# Installs the Debian packages the build needs. Run as root it installs what is
# missing (after an apt-get update), and leaves none of the services they bring enabled or
# running; run as anyone else it only reports.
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

# Installed packages, one a line.
installed_packages() {
  dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '$NF == "installed" { print $1 }' | sort -u
}

# The packages are test tools, never services of the machine: a server package (the QUIC
# test's ngtcp2-server) would otherwise be enabled and started, and again at every boot.
# While our install runs, a policy that forbids starting services keeps them from
# starting; afterwards what the packages this install brought enabled is disabled and
# stopped. Packages that were here before are the user's, and are left as they are.
policy=/usr/sbin/policy-rc.d
made_policy=
forbid_starts() {
  [[ ! -e $policy && ! -L $policy ]] || return 0
  printf '#!/bin/sh\n# Made by zorv tools/install-deps.sh for its own install; removed after it.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=yes
}
allow_starts() {
  [[ -z $made_policy ]] || rm -f -- "$policy"
  made_policy=
}

# The systemd units and init scripts of the packages named on standard input.
services_of() {
  while read -r package; do
    dpkg-query -L "$package" 2>/dev/null
  done | sed -n -E 's#^/(usr/)?lib/systemd/system/([^/]+\.(service|socket|timer|path))$#\2#p; s#^/etc/init\.d/([^/]+)$#\1#p' |
    grep -v '@\.' | sort -u
}

quiet_services() {
  local unit
  command -v systemctl >/dev/null || return 0
  for unit in "$@"; do
    # Enabling leaves links behind even where systemd is not running: they go too.
    if [[ $(systemctl is-enabled "$unit" 2>/dev/null) == enabled* ]]; then
      echo "disabling $unit, which a package installed here enabled"
      systemctl -q disable "$unit" 2>/dev/null || true
    fi
    if [[ -d /run/systemd/system ]] && systemctl -q is-active "$unit" 2>/dev/null; then
      echo "stopping $unit"
      systemctl -q stop "$unit" 2>/dev/null || true
    fi
  done
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
before=$(installed_packages)
trap allow_starts EXIT
forbid_starts
apt-get install -y -q --no-install-recommends "${missing[@]}"
allow_starts
brought=$(comm -13 <(printf '%s\n' "$before") <(installed_packages))
mapfile -t services < <(printf '%s\n' "$brought" | grep -v '^$' | services_of)
quiet_services "${services[@]}"
