# shellcheck shell=bash
# A desktop of the benchmark's own for the window: Xvfb with openbox, as a user's display would have a
# server and a window manager. start_display exports DISPLAY; stop_display ends both (the caller's clean-up
# calls it). Needs Xvfb, openbox and xprop (scripts/install-deps installs them).

display_pids=()
display_dir=

start_display() {
    display_dir=$(mktemp -d)
    Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$display_dir/number" 2>"$display_dir/log" &
    display_pids+=($!)
    for _ in {1..100}; do
        [[ -s $display_dir/number ]] && break
        sleep 0.1
    done
    if [[ ! -s $display_dir/number ]]; then
        echo "Xvfb did not start:" >&2
        cat "$display_dir/log" >&2
        return 1
    fi
    export DISPLAY=":$(head -n1 "$display_dir/number")"
    openbox --sm-disable >/dev/null 2>&1 &
    display_pids+=($!)
    for _ in {1..100}; do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.1
    done
    echo "openbox did not take the display" >&2
    return 1
}

stop_display() {
    local p
    for p in "${display_pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${display_pids[@]}"; do wait "$p" 2>/dev/null; done
    display_pids=()
    [[ -n $display_dir ]] && rm -rf "$display_dir"
    display_dir=
    true
}
