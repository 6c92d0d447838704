#!/usr/bin/env bash
# Start-up with a settings file of 10 MB (8000 recent targets and a section of other keys): report mode
# to loopback, launch to exit, and the window's processor time for its start (offscreen), each beside
# the same with the first-exit file. The file is read once. Goal: under a second.
set -euo pipefail
bin=${HOPWARDEN_BIN:?}
rounds=${SETTINGS_ROUNDS:-3}
source "$(dirname "$0")/lib/table.sh"
workdir=$(mktemp -d)
pid=
finish() {
    set +e
    [[ -n $pid ]] && kill "$pid" 2>/dev/null
    rm -rf "$workdir"
    declare -F show_own_rows >/dev/null && show_own_rows
    true
}
trap finish EXIT
mkdir "$workdir/small" "$workdir/large"
printf '[Setup]\r\nPingTimeout=1000\r\n' >"$workdir/small/hopwarden.ini"
python3 - "$workdir/large/hopwarden.ini" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(b"[Setup]\r\nPingTimeout=1000\r\n[IPs]\r\nSelected=1\r\n")
    for k in range(1, 8001):
        f.write(b"%d=host-%05d.%s.example\r\n" % (k, k, b"x" * 180))
    f.write(b"[Notes]\r\n")
    size, k = f.tell(), 0
    while size < 10 * 1024 * 1024:
        line = b"note%d=%s\r\n" % (k, b"y" * 1000)
        f.write(line)
        size += len(line)
        k += 1
PY
now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report_ms() { # folder
    local start end
    start=$(now)
    (cd "$1" && "$bin" --report --cycles 1 127.0.0.1 >/dev/null 2>&1)
    end=$(now)
    echo $(((end - start) / 1000000))
}
window_ms() { # folder: processor time of the first two seconds, in ms
    (cd "$1" && exec env QT_QPA_PLATFORM=offscreen "$bin") >/dev/null 2>&1 &
    pid=$!
    sleep 2
    local ticks
    ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    echo $((ticks * 1000 / $(getconf CLK_TCK)))
}
declare -a rs rl ws wl
for ((i = 0; i < rounds; i++)); do
    rs+=("$(report_ms "$workdir/small")")
    rl+=("$(report_ms "$workdir/large")")
    ws+=("$(window_ms "$workdir/small")")
    wl+=("$(window_ms "$workdir/large")")
done
echo "settings file of $(($(stat -c %s "$workdir/large/hopwarden.ini") / 1024)) kB, $rounds rounds:"
echo "  report launch to exit ms: small ${rs[*]}; large ${rl[*]}"
echo "  window start-up CPU ms: small ${ws[*]}; large ${wl[*]}"
record "report start to exit, 10 MB settings" ms "$(printf '%s\n' "${rl[@]}" | median)" "first-exit file" \
    "$(printf '%s\n' "${rs[@]}" | median)" "<1000"
record "window start-up CPU, 10 MB settings" ms "$(printf '%s\n' "${wl[@]}" | median)" "first-exit file" \
    "$(printf '%s\n' "${ws[@]}" | median)" "<1000"
