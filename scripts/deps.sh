# Sourced by the other scripts: installs the Debian packages named in its
# arguments that are not installed yet (apt-get update first, once).
install_missing() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the monitor needs; netbase provides /etc/protocols, which
# names the protocol in flow alerts.
BUILD_PACKAGES=(g++ cmake make pkg-config libpcap-dev libssl-dev netbase)

# Puts promtool (Prometheus's checker) and prometheus (the server, which
# the metrics test runs on loopback for a minute) in directory $1 unless
# both are on the PATH. They come with Debian's prometheus package, whose
# installation would also enable and start a Prometheus server for good:
# only the two programs are unpacked from the downloaded package, and
# nothing is installed.
unpack_prometheus() {
    local dir=$1
    command -v promtool >/dev/null && command -v prometheus >/dev/null && return 0
    [ -x "$dir/promtool" ] && [ -x "$dir/prometheus" ] && return 0
    local work
    work=$(mktemp -d)
    chmod 777 "$work" # apt-get download writes as the _apt user
    (cd "$work" && apt-get download -qq prometheus >/dev/null) || {
        [ "$(id -u)" -eq 0 ] && apt-get update -qq && (cd "$work" && apt-get download -qq prometheus)
    } || { rm -rf "$work"; echo "cannot download the prometheus package" >&2; return 1; }
    dpkg-deb -x "$work"/prometheus_*.deb "$work/root" && mkdir -p "$dir" &&
        cp "$work/root/usr/bin/promtool" "$work/root/usr/bin/prometheus" "$dir/"
    local status=$?
    rm -rf "$work"
    return $status
}

# Installs the Debian packages named in its arguments that are not
# installed yet, for daemons that the tests start themselves with a
# configuration of their own (the BGP speaker and router of the blackhole
# test). Debian's packages would also start some of them as system
# services (bird2 starts BIRD with its default configuration) and enable
# them for every boot: the installation runs with every service start
# refused (policy-rc.d, which invoke-rc.d and deb-systemd-invoke obey; one
# already there is left as it is), and the services of the packages
# installed here are disabled afterwards, so that none runs now or after a
# reboot. Arguments are PACKAGE:SERVICE, SERVICE empty for none.
install_without_services() {
    local missing=() services=() entry
    for entry in "$@"; do
        dpkg-query -W -f='${Status}' "${entry%%:*}" 2>/dev/null | grep -q 'install ok installed' && continue
        missing+=("${entry%%:*}")
        [ -z "${entry#*:}" ] || services+=("${entry#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo="" policy=/usr/sbin/policy-rc.d made="" status=0 service
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\n# Made by surgewatch scripts/deps.sh while it installs packages.\nexit 101\n' |
            $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && made=yes
    fi
    install_missing "${missing[@]}" || status=$?
    [ -z "$made" ] || $sudo rm -f "$policy"
    for service in "${services[@]}"; do
        $sudo deb-systemd-helper disable "$service.service" >/dev/null 2>&1 || true
        if [ -x "/etc/init.d/$service" ]; then $sudo update-rc.d "$service" disable >/dev/null 2>&1 || true; fi
        if [ -d /run/systemd/system ]; then $sudo systemctl stop "$service.service" >/dev/null 2>&1 || true; fi
    done
    return "$status"
}
