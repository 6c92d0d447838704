# Shared by the benchmarks that run the program across a chain of network namespaces. The caller sets
# bench (its name, for messages) and hops before sourcing; pid, when set, is a process stopped at the end.
# Gives: prefix and workdir, require_tools (root and the named tools, else the benchmark is skipped),
# make_chain n, and the clean-up of everything at exit.

require_tools() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "$bench: skipped: the namespace chain needs root"
        exit 0
    fi
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "$bench: skipped: $tool is not installed"
            exit 0
        fi
    done
}

prefix=hwb${bench:0:1}$$
workdir=$(mktemp -d)
pid=
cleanup() {
    set +e
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    for ((i = 0; i <= hops; i++)); do
        ip netns delete "$prefix-$i" 2>/dev/null || true
        rm -rf "/etc/netns/$prefix-$i"
    done
    rm -rf "$workdir"
}
trap cleanup EXIT

# Node 0 is the host, node n the target, the others routers. Link i joins node i-1 ("east", 10.0.i.1) and
# node i ("west", 10.0.i.2). Every node sends onwards by default and back to the host's link explicitly.
make_chain() {
    local n=$1 i
    for ((i = 0; i <= n; i++)); do
        ip netns add "$prefix-$i"
        ip -n "$prefix-$i" link set lo up
        # No rate limit on ICMP errors and replies: every probe is answered.
        ip netns exec "$prefix-$i" sysctl -qw net.ipv4.icmp_ratemask=0
    done
    for ((i = 1; i <= n; i++)); do
        ip -n "$prefix-$((i - 1))" link add east type veth peer name west netns "$prefix-$i"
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
    # The program looks the dotted target up in reverse: let that fail at once, without outside DNS.
    mkdir -p "/etc/netns/$prefix-0"
    echo "127.0.0.1 localhost" >"/etc/netns/$prefix-0/hosts"
    echo "nameserver 127.0.0.1" >"/etc/netns/$prefix-0/resolv.conf"
}
