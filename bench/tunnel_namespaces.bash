# Sourced by bench/run: the two network namespaces of the connect and
# kill-switch figures. The service side (veth cv0, 192.0.2.1, default route
# via the peer side) and the peer side (cv1, 192.0.2.2, the server address
# 198.51.100.1 on its loopback, a wireguard-go peer). Documentation-range
# addresses only, inside these namespaces; nothing is sent beyond them.
# Each process that uses /run/wireguard gets a private tmpfs there, so the
# two wireguard-go instances and the rest of the machine never see each
# other's control sockets.
# shellcheck disable=SC2154  # build and work are bench/run's

tunnel_ns_service=
tunnel_ns_peer=
tunnel_made_socket_folder=0
readonly tunnel_socket_folder=/run/wireguard
readonly tunnel_endpoint=198.51.100.1
readonly tunnel_peer_address=10.99.0.1
readonly tunnel_self_address=10.99.0.2

# Why the tunnel figures cannot be taken here, or nothing.
tunnel_missing() {
    [[ ${BENCH_SKIP_TUNNEL:-0} == 1 ]] && { echo "skipped (BENCH_SKIP_TUNNEL=1)"; return; }
    [[ $(id -u) == 0 ]] || { echo "skipped (needs root)"; return; }
    local tool
    for tool in ip unshare wg wireguard-go mount nft; do
        command -v "$tool" >/dev/null || { echo "skipped (no $tool)"; return; }
    done
    [[ -x $build/bin/tools/wireguard ]] || { echo "skipped (no $build/bin/tools/wireguard)"; return; }
}

# Words that run a command in namespace $1 with a private /run/wireguard;
# the command and its arguments follow them.
tunnel_in() {
    # shellcheck disable=SC2016
    printf '%s\n' ip netns exec "$1" unshare -m /bin/sh -c \
        'mount -t tmpfs tmpfs '"$tunnel_socket_folder"' && exec "$0" "$@"'
}

# Ends every process left in namespace $1 (by id: only what this script
# started lives there), then the namespace.
tunnel_end_namespace() {
    local ns=$1 pids step
    ip netns list 2>/dev/null | grep -q "^$ns\b" || return 0
    for step in TERM KILL; do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [[ -n $pids ]] || break
        # shellcheck disable=SC2086
        kill -"$step" $pids 2>/dev/null || true
        for _ in $(seq 100); do
            [[ -n $(ip netns pids "$ns" 2>/dev/null || true) ]] || break
            sleep 0.05
        done
    done
    ip netns del "$ns" 2>/dev/null || true
}

tunnel_cleanup() {
    [[ -n $tunnel_ns_service ]] && tunnel_end_namespace "$tunnel_ns_service"
    [[ -n $tunnel_ns_peer ]] && tunnel_end_namespace "$tunnel_ns_peer"
    tunnel_ns_service=
    tunnel_ns_peer=
    if [[ $tunnel_made_socket_folder == 1 ]]; then
        rmdir "$tunnel_socket_folder" 2>/dev/null || true
        tunnel_made_socket_folder=0
    fi
}

# The namespaces, the keys, the peer and the configuration the connects
# send ($work/wg.conf) and its rewritten form the engine runs are given
# ($work/engine/corvane0.conf).
tunnel_setup() {
    local tag=cvb$$
    ip netns add "${tag}s"
    tunnel_ns_service=${tag}s
    ip netns add "${tag}p"
    tunnel_ns_peer=${tag}p
    local s=(ip -n "$tunnel_ns_service") p=(ip -n "$tunnel_ns_peer")
    "${s[@]}" link set lo up
    "${s[@]}" link add cv0 type veth peer name cv1 netns "$tunnel_ns_peer"
    "${s[@]}" addr add 192.0.2.1/24 dev cv0
    "${s[@]}" link set cv0 up
    "${s[@]}" route add default via 192.0.2.2
    "${p[@]}" link set lo up
    "${p[@]}" addr add 192.0.2.2/24 dev cv1
    "${p[@]}" link set cv1 up
    "${p[@]}" addr add "$tunnel_endpoint/32" dev lo
    if [[ ! -d $tunnel_socket_folder ]]; then
        mkdir "$tunnel_socket_folder"
        tunnel_made_socket_folder=1
    fi

    local self_key peer_key old_umask
    self_key=$(wg genkey)
    peer_key=$(wg genkey)
    old_umask=$(umask)
    umask 077  # the files hold private keys
    printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\n\n[Peer]\nPublicKey = %s\nAllowedIPs = %s/32\n' \
        "$peer_key" "$(wg pubkey <<<"$self_key")" "$tunnel_self_address" >"$work/peer.conf"
    local interface="[Interface]\nPrivateKey = %s\nAddress = %s/32\nDNS = %s\nMTU = 1380\n\n"
    local peer="[Peer]\nPublicKey = %s\nAllowedIPs = %s\nEndpoint = %s:51820\nPersistentKeepalive = 1\n"
    # shellcheck disable=SC2059
    printf "$interface$peer" "$self_key" "$tunnel_self_address" "$tunnel_peer_address" \
        "$(wg pubkey <<<"$peer_key")" "0.0.0.0/0, ::/0" "$tunnel_endpoint" >"$work/wg.conf"
    mkdir -p "$work/engine/host"
    # shellcheck disable=SC2059
    printf "$interface$peer" "$self_key" "$tunnel_self_address" "$tunnel_peer_address" \
        "$(wg pubkey <<<"$peer_key")" "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1" "$tunnel_endpoint" \
        >"$work/engine/corvane0.conf"
    umask "$old_umask"

    local script="wireguard-go -f cvpeer0 & pid=\$!
for i in \$(seq 500); do [ -S $tunnel_socket_folder/cvpeer0.sock ] && break; sleep 0.02; done
wg setconf cvpeer0 $work/peer.conf && ip addr add $tunnel_peer_address/24 dev cvpeer0 &&
ip link set cvpeer0 up && echo ready; wait \$pid"
    mapfile -t wrap < <(tunnel_in "$tunnel_ns_peer")
    "${wrap[@]}" /bin/sh -c "$script" >"$work/peer.out" 2>"$work/peer.err" </dev/null &
    for _ in $(seq 1500); do
        grep -q ready "$work/peer.out" && return 0
        sleep 0.02
    done
    echo "the wireguard-go peer did not start:" >&2
    cat "$work/peer.err" >&2
    return 1
}
