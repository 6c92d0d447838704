# shellcheck shell=bash
# The one table of figures. A benchmark records a row per figure; bench/run collects the rows of all of
# them in BENCH_TABLE and prints the table once; a benchmark run by itself prints its own rows at its end.
#
#   record FIGURE UNIT PROGRAM PEER_NAME PEER GOAL
#
# PROGRAM and PEER are numbers in UNIT (PEER may be "-"). GOAL is one of
#   ratio>=X  ratio<=X   the program's figure over the peer's
#   diff<=X              the distance between the two, in UNIT
#   <X  <=X              the program's figure alone, in UNIT
#   -                    none: the ratio alone

table_rows=${BENCH_TABLE:-}
if [[ -z $table_rows ]]; then
    table_rows=$(mktemp)
    trap_table_rows=$table_rows
fi

record() {
    awk -v figure="$1" -v unit="$2" -v program="$3" -v peer_name="$4" -v peer="$5" -v goal="$6" '
    # Three significant digits at most, never an exponent.
    function shown(x,   a) {
        a = x < 0 ? -x : x
        return sprintf(a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", x)
    }
    BEGIN {
        OFS = "\t"
        value = shown(program) " " unit
        against = peer == "-" ? "-" : peer_name " " shown(peer) " " unit
        ratio = "-"
        met = "?"
        if (program == "" || program == "-") {
            value = "-"
        } else if (goal ~ /^ratio/) {
            limit = goal; sub(/^ratio(>=|<=)/, "", limit); limit += 0
            if (peer != "-" && peer + 0 != 0) {
                r = program / peer
                ratio = sprintf("%.2f", r)
                met = (goal ~ /^ratio>=/ ? r >= limit : r <= limit) ? "yes" : "NO"
            }
            text = (goal ~ /^ratio>=/ ? ">= " : "<= ") limit "x"
        } else if (goal ~ /^diff<=/) {
            limit = goal; sub(/^diff<=/, "", limit); limit += 0
            if (peer != "-") {
                d = program - peer
                ratio = sprintf("%+.3f", d)
                met = (d <= limit && -d <= limit) ? "yes" : "NO"
            }
            text = "within " limit " " unit
        } else if (goal ~ /^</) {
            limit = goal; sub(/^<=?/, "", limit); limit += 0
            if (peer != "-" && peer + 0 != 0)
                ratio = sprintf("%.2f", program / peer)
            met = (goal ~ /^<=/ ? program <= limit : program < limit) ? "yes" : "NO"
            text = (goal ~ /^<=/ ? "<= " : "< ") limit " " unit
        } else {
            # No goal: the ratio alone, for a figure shown beside what bounds it.
            if (peer != "-" && peer + 0 != 0)
                ratio = sprintf("%.2f", program / peer)
            text = "-"
            met = "-"
        }
        print figure, value, against, ratio, text, met
    }' >>"$table_rows"
}

print_table() {
    {
        printf 'figure\tprogram\tpeer/limit\tratio\tgoal\tmet?\n'
        cat "$1"
    } | column -t -s $'\t'
}

# A benchmark on its own shows its rows when it ends, whether it ends well or not.
if [[ -n ${trap_table_rows:-} ]]; then
    show_own_rows() {
        [[ -s $trap_table_rows ]] && { echo; print_table "$trap_table_rows"; }
        rm -f "$trap_table_rows"
    }
fi
