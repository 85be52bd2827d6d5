# Shared by the benchmark scripts (sourced): how busy the machine is.
# QUIET_WAIT (seconds) is the caller's.

TICK=$(getconf CLK_TCK)

# busy_ticks: clock ticks all cores have spent on anything but idling so far
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9; exit }' /proc/stat; }

# wait_quiet: waits up to QUIET_WAIT seconds until the machine spent less
# than a tenth of a core over one second; fails when it is still busy then
wait_quiet() {
    ((${QUIET_WAIT:-0} > 0)) || return 0
    local t0=$SECONDS b0 b1
    while ((SECONDS - t0 < QUIET_WAIT)); do
        b0=$(busy_ticks)
        sleep 1
        b1=$(busy_ticks)
        (((b1 - b0) * 10 < TICK)) && return 0
    done
    return 1
}
