#!/bin/sh
# scripts/install-deps.sh installs what the jobs need without leaving a service of those
# packages started, enabled or running that was not before: apt-get, dpkg-query and systemctl
# are replaced by stubs (apt-get "installs" packages whose scripts enable units and start one
# past the policy), and /usr/sbin lies under a private layer, so that the machine's own
# policy-rc.d is neither changed nor needed. Run by the namespace wrapper: /run is a private
# tmpfs here, so a running systemd can be pretended (/run/systemd/system).
# Usage: install_deps_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'umount /usr/sbin 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir -p "$work/upper" "$work/work" "$work/bin" "$work/state"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$work/upper,workdir=$work/work" /usr/sbin ||
    fail "cannot lay a private layer over /usr/sbin"
policy=/usr/sbin/policy-rc.d
state=$work/state

# Every package is missing, so every run installs.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
# apt-get notes what policy-rc.d says while it installs, then plays the packages' scripts:
# they enable the units listed in brings-enabled and start those in brings-active.
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
[ "\$1" = update ] && exit 0
if [ -x $policy ]; then $policy rsyslog.service start; echo "policy \$?" >>"$state/apt"; else echo "no policy" >>"$state/apt"; fi
cat "$state/brings-enabled" >>"$state/enabled"
cat "$state/brings-active" >>"$state/active"
exit \${APT_STATUS:-0}
STUB
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$state/calls"
case "\$1" in
list-unit-files) for unit in \$(cat "$state/enabled"); do echo "\$unit enabled enabled"; done ;;
list-units) for unit in \$(cat "$state/active"); do echo "\$unit loaded active running a unit"; done ;;
disable) grep -vx "\$3" "$state/enabled" >"$state/left" || true; mv "$state/left" "$state/enabled" ;;
stop) grep -vx "\$2" "$state/active" >"$state/left" || true; mv "$state/left" "$state/active" ;;
esac
STUB
chmod +x "$work/bin/"*

# run NAME SYSTEMD(yes/no) MACHINE_POLICY(yes/no) APT_STATUS EXPECTED_STATUS
run() {
    name=$1
    rm -rf /run/systemd "$policy"
    [ "$2" = no ] || mkdir -p /run/systemd/system
    if [ "$3" = yes ]; then
        printf '#!/bin/sh\n# the machine'"'"'s own\nexit 101\n' >"$policy"
        chmod 750 "$policy"
        before=$(stat -c '%i %a %s' "$policy")
        cp "$policy" "$work/machine-policy"
    fi
    printf 'old.service\n' >"$state/enabled"
    printf 'old.service\n' >"$state/active"
    printf 'new.service\nnew.timer\n' >"$state/brings-enabled"
    printf 'new.service\n' >"$state/brings-active"
    : >"$state/calls"
    : >"$state/apt"
    status=0
    APT_STATUS=$4 PATH="$work/bin:$PATH" sh "$source/scripts/install-deps.sh" --test >"$work/out" 2>&1 || status=$?
    [ $status = "$5" ] || { cat "$work/out" >&2; fail "$name: install-deps ended with $status"; }
    [ "$(cat "$state/apt")" = "policy 101" ] || fail "$name: during the install, $(cat "$state/apt")"
    if [ "$3" = yes ]; then
        if [ "$(stat -c '%i %a %s' "$policy")" != "$before" ] || ! cmp -s "$policy" "$work/machine-policy"; then
            fail "$name: the machine's policy-rc.d was not put back as it was"
        fi
    else
        [ ! -e "$policy" ] || fail "$name: a policy-rc.d was left behind"
    fi
    [ ! -e "$policy.install-deps-kept" ] || fail "$name: the machine's policy-rc.d was left aside"
}

run 'systemd running, a policy-rc.d of the machine' yes yes 0 0
[ "$(cat "$state/enabled")" = old.service ] || fail "enabled afterwards: $(cat "$state/enabled")"
[ "$(cat "$state/active")" = old.service ] || fail "running afterwards: $(cat "$state/active")"
grep -q 'old.service' "$state/calls" && fail "a unit enabled before was touched: $(cat "$state/calls")"

run 'no systemd running, no policy-rc.d' no no 0 0
[ "$(cat "$state/enabled")" = old.service ] || fail "enabled afterwards: $(cat "$state/enabled")"
grep -q '^systemctl \(list-units\|stop\)' "$state/calls" &&
    fail "without a running systemd, units were listed or stopped: $(cat "$state/calls")"

run 'a failed install' yes yes 100 100
echo "install-deps: no service left started or enabled; the machine's policy-rc.d kept as it was"
