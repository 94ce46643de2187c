# Shell tests (sourced by sh or bash):
# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds; false once SECONDS
# have passed (on the monotonic clock of /proc/uptime, however long each poll takes).
wait_for() {
    local deadline=$(($(cut -d. -f1 /proc/uptime) + $1))
    shift
    while ! "$@"; do
        [ "$(cut -d. -f1 /proc/uptime)" -lt $deadline ] || return 1
        sleep 0.1
    done
}
