# shellcheck shell=bash
# The two builds of mtr the benchmarks compare with. mtr_report is mtr without a window, for the rows of
# report mode: mtr-tiny's program as scripts/install-deps unpacks it (Debian's mtr, which replaces mtr-tiny,
# maps the GTK libraries even for `mtr -r`), or an mtr on the PATH that links no GTK. mtr_window is Debian's
# mtr with its GTK window, for the row of the program's window.
mtr_report=${MTR_REPORT:-/usr/local/lib/hopwarden-bench/mtr-tiny}
mtr_window=${MTR_WINDOW:-$(command -v mtr || true)}
if [[ ! -x $mtr_report ]]; then
    if [[ -n $mtr_window ]] && ! ldd "$mtr_window" | grep -q libgtk; then
        mtr_report=$mtr_window
    else
        echo "${bench:-bench}: no mtr without GTK: run scripts/install-deps (or set MTR_REPORT)" >&2
        exit 1
    fi
fi
# Whether mtr_window can open a window at all.
mtr_has_window() { [[ -n $mtr_window ]] && ldd "$mtr_window" | grep -q libgtk; }
