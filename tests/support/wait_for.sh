# Shell tests (sourced by sh or bash):
# wait_for SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds; false at the deadline.
wait_for() {
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.1
    done
}
