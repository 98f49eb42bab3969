# Sourced by the benchmark scripts: times two commands in turns (A, B, A,
# B, ...) rather than all runs of one and then all of the other, so that a
# machine whose speed drifts (page-cache writeback of the gigabytes the
# previous runs wrote, other tenants) weighs on both alike.
#   alternate RUNS PREPARE COMMAND_A COMMAND_B
# Sets MEAN_A and MEAN_B to the mean seconds after one warm-up turn.
#   alternate_cpu RUNS PREPARE COMMAND_A COMMAND_B
# The same in processor time (user + system) rather than elapsed time: for a
# machine that cannot be left idle, where the elapsed time of a command
# pinned to one core counts whatever else ran on that core. Time spent
# waiting for the disk is not counted, so the data and the output should
# fit in the page cache.
alternate() { _alternate wall "$@"; }
alternate_cpu() { _alternate cpu "$@"; }

_alternate() {
    _measure=$1 _runs=$2 _prepare=$3 _a=$4 _b=$5
    _sum_a=0 _sum_b=0
    _turn=0
    _times=$(mktemp)
    while [ "$_turn" -le "$_runs" ]; do
        for _which in a b; do
            sh -c "$_prepare" > /dev/null 2>&1
            [ "$_which" = a ] && _command=$_a || _command=$_b
            if [ "$_measure" = cpu ]; then
                /usr/bin/time -f '%U %S' -o "$_times" sh -c "$_command" > /dev/null 2>&1
                _took=$(awk 'END { printf "%.6f", $1 + $2 }' "$_times")
            else
                _start=$(date +%s.%N)
                sh -c "$_command" > /dev/null 2>&1
                _took=$(awk -v s="$_start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.6f", e - s }')
            fi
            [ "$_turn" -eq 0 ] && continue  # the warm-up
            if [ "$_which" = a ]; then
                _sum_a=$(awk -v x="$_sum_a" -v y="$_took" 'BEGIN { printf "%.6f", x + y }')
            else
                _sum_b=$(awk -v x="$_sum_b" -v y="$_took" 'BEGIN { printf "%.6f", x + y }')
            fi
        done
        _turn=$((_turn + 1))
    done
    rm -f "$_times"
    MEAN_A=$(awk -v x="$_sum_a" -v n="$_runs" 'BEGIN { printf "%.4f", x / n }')
    MEAN_B=$(awk -v x="$_sum_b" -v n="$_runs" 'BEGIN { printf "%.4f", x / n }')
}
