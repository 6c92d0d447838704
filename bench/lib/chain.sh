# shellcheck shell=bash
# Shared by the benchmarks that run the program across a chain of network namespaces. The caller sets
# bench (its name, for messages) and hops before sourcing; pid, when set, is a process stopped at the end.
# Gives: prefix, host (the namespace the programs run in), iface (its link to hop 1), workdir, lib,
# require_tools, make_chain n [slow_link delay_ms], name_hops, hop_addresses, in_host, and the clean-up of
# everything at exit.

lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=table.sh
source "$lib/table.sh"

# Every benchmark needs root for its namespaces, and its peer to compare with: without either it fails,
# saying what is missing, since a figure without its peer is no figure.
require_tools() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "$bench: needs root (network namespaces): run it with sudo" >&2
        exit 1
    fi
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "$bench: $tool is not installed (scripts/install-deps installs it)" >&2
            exit 1
        fi
    done
}

prefix=hwb${bench:0:2}$$
host=$prefix-0
iface=east
workdir=$(mktemp -d)
pid=
vde_pids=()
cleanup() {
    set +e
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    local p
    for p in "${vde_pids[@]}"; do kill "$p" 2>/dev/null; done
    for ((i = 0; i <= hops; i++)); do
        for p in $(ip netns pids "$prefix-$i" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
        ip netns delete "$prefix-$i" 2>/dev/null || true
        rm -rf "/etc/netns/$prefix-$i"
    done
    rm -rf "$workdir"
    declare -F stop_display >/dev/null && stop_display
    declare -F show_own_rows >/dev/null && show_own_rows
    true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_host() { ip netns exec "$host" "$@"; }

# Link l joined by a wire of two vde switches and a wirefilter that holds each frame delay_ms, where the
# kernel has no netem; the taps take the names the veth pair would have had.
vde_link() {
    local delay=$2 left=$prefix-$(($1 - 1)) right=$prefix-$1 s=$workdir/vde$1
    ip netns exec "$left" vde_switch -d -s "$s-left" -tap east -p "$s-left.pid" </dev/null
    ip netns exec "$right" vde_switch -d -s "$s-right" -tap west -p "$s-right.pid" </dev/null
    vde_pids+=("$(cat "$s-left.pid")" "$(cat "$s-right.pid")")
    wirefilter -v "$s-left:$s-right" -d "$delay" --daemon -p "$s-wire.pid" </dev/null
    for _ in {1..20}; do
        [[ -s $s-wire.pid ]] && break
        sleep 0.05
    done
    vde_pids+=("$(cat "$s-wire.pid")")
}

# Node 0 is the host, node n the target, the others routers. Link i joins node i-1 ("east", 10.0.i.1) and
# node i ("west", 10.0.i.2). Every node sends onwards by default and back to the host's link explicitly.
make_chain() {
    local n=$1 slow=${2:-0} delay=${3:-0} i
    for ((i = 0; i <= n; i++)); do
        ip netns add "$prefix-$i"
        ip -n "$prefix-$i" link set lo up
        # No rate limit on ICMP errors and replies: every probe is answered.
        ip netns exec "$prefix-$i" sysctl -qw net.ipv4.icmp_ratemask=0
    done
    for ((i = 1; i <= n; i++)); do
        if ((i == slow)); then
            vde_link "$i" "$delay"
        else
            ip -n "$prefix-$((i - 1))" link add east type veth peer name west netns "$prefix-$i"
        fi
        ip -n "$prefix-$((i - 1))" addr add "10.0.$i.1/24" dev east
        ip -n "$prefix-$i" addr add "10.0.$i.2/24" dev west
        ip -n "$prefix-$((i - 1))" link set east up
        ip -n "$prefix-$i" link set west up
    done
    for ((i = 0; i < n; i++)); do
        ip -n "$prefix-$i" route add default via "10.0.$((i + 1)).2"
        ((i >= 2)) && ip -n "$prefix-$i" route add 10.0.1.0/24 via "10.0.$i.1"
        ((i >= 1)) && ip netns exec "$prefix-$i" sysctl -qw net.ipv4.ip_forward=1
    done
    ip -n "$prefix-$n" route add default via "10.0.$n.1"
    # The program and the limit use datagram ICMP sockets, as an unprivileged user would.
    ip netns exec "$host" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
    # The program looks the dotted target up in reverse: let that fail at once, without outside DNS.
    mkdir -p "/etc/netns/$host"
    echo "127.0.0.1 localhost" >"/etc/netns/$host/hosts"
    echo "nameserver 127.0.0.1" >"/etc/netns/$host/resolv.conf"
    # Neighbours are learnt now, so no first probe of a measurement waits for an address resolution.
    for ((i = 1; i <= n; i++)); do
        ip netns exec "$host" ping -c 1 -W 2 -q "10.0.$i.2" >/dev/null 2>&1 || true
    done
}

# Reverse names for every hop, answered at once from the host's hosts file.
name_hops() {
    local i
    for ((i = 1; i <= hops; i++)); do
        echo "10.0.$i.2 hop$i.bench.test"
    done >>"/etc/netns/$host/hosts"
}

hop_addresses() {
    local i
    for ((i = 1; i <= hops; i++)); do printf '10.0.%d.2 ' "$i"; done
}

# Runs a command in the host namespace under lib/watch.py, watching the host's link; prints its figures.
watch() { in_host python3 "$lib/watch.py" "$iface" "$@"; }

# One key=value figure from a line of them.
figure() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Writes the program's settings file into a folder of its own under workdir; prints the folder.
settings_dir() {
    local dir=$workdir/$1
    shift
    mkdir -p "$dir"
    { printf '[Setup]\r\n'; printf '%s\r\n' "$@"; } >"$dir/hopwarden.ini"
    echo "$dir"
}
