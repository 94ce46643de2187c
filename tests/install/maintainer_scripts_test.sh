#!/bin/sh
# Runs the netlayer package's maintainer scripts as dpkg would, with deb-systemd-helper,
# deb-systemd-invoke, systemctl and systemd-tmpfiles replaced by stubs that note their calls,
# once without and once with a running systemd (/run/systemd/system); then what the scripts do
# to files: postinst changes no conffile, and purge leaves nothing of the package's behind. Run
# by the namespace wrapper: /run is a private tmpfs here.
# Usage: maintainer_scripts_test.sh OUT_DIR
set -eu
out=$1
work=$(mktemp -d)
trap 'umount /etc /var/lib 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
dpkg-deb -e "$out/netlayer.deb" "$work/control"
# Whatever the scripts write under /etc and /var/lib lands in a private layer, not on the machine.
for dir in /etc /var/lib; do
    layer=$work/layer$(echo "$dir" | tr / -)
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir" ||
        fail "cannot lay a private layer over $dir"
done
mkdir "$work/stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-tmpfiles adduser deluser; do
    cat >"$work/stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
# What the helper knows of the unit: STUB_STATE lists the questions answered yes.
case "\$*" in
*debian-installed*) case "\${STUB_STATE:-}" in *installed*) exit 0 ;; *) exit 1 ;; esac ;;
*was-enabled*) case "\${STUB_STATE:-}" in *enabled*) exit 0 ;; *) exit 1 ;; esac ;;
esac
exit 0
STUB
    chmod +x "$work/stubs/$tool"
done

# check SYSTEMD STATE "SCRIPT ARGS" "EXPECTED CALLS" (calls separated by ';')
check() {
    rm -rf /run/systemd
    [ "$1" = no ] || mkdir -p /run/systemd/system
    : >"$work/calls"
    # shellcheck disable=SC2086  # the arguments are words
    STUB_STATE=$2 PATH="$work/stubs:$PATH" sh -e "$work/control/"$3 ||
        fail "$3 (systemd $1, state '$2') exited $?"
    calls=$(paste -sd';' "$work/calls")
    [ "$calls" = "$4" ] || fail "$3 (systemd $1, state '$2') made the calls
  $calls
not
  $4"
}
tmpfiles='systemd-tmpfiles --create daylogd.conf'
reload='systemctl --system daemon-reload'
helper=deb-systemd-helper
unit=daylogd.service
# Every configure makes the system users, of the hardened drop-in and of daylog-ship's unit
# (adduser changes nothing when they exist); nothing removes them.
user='adduser --system --group --quiet --home /nonexistent --no-create-home daylogd'
user="$user;adduser --system --group --quiet --home /nonexistent --no-create-home daylog-ship"
# A new install enables and starts nothing; the operator decides. daylog-ship's unit is kept
# the same way, after daylogd's.
ship=daylog-ship.service
kept="$helper debian-installed $ship;$helper update-state $ship"
check no '' 'postinst configure' "$user;$tmpfiles;$helper debian-installed $unit;$helper update-state $unit;$kept"
check yes '' 'postinst configure' "$user;$tmpfiles;$helper debian-installed $unit;$helper update-state $unit;$kept;$reload"
# An upgrade keeps the operator's enabling and restarts a running daemon (only a running one).
check yes 'installed enabled' 'postinst configure 1.0.0' \
    "$user;$tmpfiles;$helper debian-installed $unit;$helper unmask $unit;$helper --quiet was-enabled $unit;$helper enable $unit;$helper update-state $unit;$helper debian-installed $ship;$helper unmask $ship;$helper --quiet was-enabled $ship;$helper enable $ship;$helper update-state $ship;$reload;deb-systemd-invoke try-restart $unit $ship"
check yes 'installed' 'postinst configure 1.0.0' \
    "$user;$tmpfiles;$helper debian-installed $unit;$helper unmask $unit;$helper --quiet was-enabled $unit;$helper update-state $unit;$helper debian-installed $ship;$helper unmask $ship;$helper --quiet was-enabled $ship;$helper update-state $ship;$reload;deb-systemd-invoke try-restart $unit $ship"
check yes '' 'postinst abort-upgrade 1.0.1' \
    "$helper debian-installed $unit;$helper update-state $unit;$kept;$reload;deb-systemd-invoke try-restart $unit $ship"
# Removal stops the daemons; the units stay masked until the package returns or is purged.
check yes '' 'prerm remove' "deb-systemd-invoke stop $unit $ship"
check no '' 'prerm remove' ''
check yes '' 'prerm upgrade 1.0.1' ''
check yes '' 'postrm remove' "$reload;$helper mask $unit;$helper mask $ship"
check no '' 'postrm purge' "$helper purge $unit $ship;$helper unmask $unit;$helper unmask $ship"
check yes '' 'postrm upgrade 1.0.1' ''
echo "maintainer scripts: the unit's state kept by deb-systemd-helper, as expected in every case"

# Files. The conffiles as the package ships them, installed as dpkg would.
conffiles=$(cat "$work/control/conffiles")
for conffile in $conffiles; do
    mkdir -p "$(dirname "$conffile")"
    cp "$out/netlayer$conffile" "$conffile"
done
textfile_dir=/var/lib/prometheus/node-exporter
finding=/var/lib/daylogd/metricsdir
# shellcheck disable=SC2086  # the arguments are words
run() { STUB_STATE='' PATH="$work/stubs:$PATH" sh -e "$work/control/"$1 || fail "$1 exited $?"; }
# configure: no conffile is changed, whether or not the node exporter's directory is there;
# the finding is the package's own file, naming the directory only when it is there.
for exporter in present absent present; do
    if [ $exporter = present ]; then mkdir -p "$textfile_dir"; else rm -rf "$textfile_dir"; fi
    run 'postinst configure'
    for conffile in $conffiles; do
        cmp -s "$conffile" "$out/netlayer$conffile" || fail "postinst configure (exporter $exporter) changed $conffile"
    done
    if [ $exporter = present ]; then
        grep -qx "DAYLOGD_METRICSDIR=$textfile_dir" "$finding" || fail "with the exporter, $finding: $(cat "$finding")"
    else
        [ ! -e "$finding" ] || fail "without the exporter, $finding is left: $(cat "$finding")"
    fi
done
# The operator's setting wins over the finding: the unit reads the conffile last, as sh here.
unit=$out/netlayer/usr/lib/systemd/system/daylogd.service
chosen=$(printf '%s\n' '#DAYLOGD_METRICSDIR=' 'DAYLOGD_METRICSDIR=/srv/metrics' >>/etc/default/daylogd
    # shellcheck disable=SC1090,SC2013  # the unit's files, one path a word
    for file in $(sed -n 's/^EnvironmentFile=-//p' "$unit"); do . "$file"; done
    echo "$DAYLOGD_METRICSDIR")
[ "$chosen" = /srv/metrics ] || fail "the operator's DAYLOGD_METRICSDIR gave way to $chosen"
# purge: the finding, the counters the programs keep and what they put into the exporter's
# directory go; the exporter's other files stay.
mkdir -p /var/lib/daylog-ship/metrics
printf 'daylog_ship_commits_total 1\n' >/var/lib/daylog-ship/metrics/daylog-ship.prom
ln -sfn /var/lib/daylog-ship/metrics/daylog-ship.prom "$textfile_dir/daylog-ship.prom"
printf 'daylogd_reports_logged_total 1\n' >"$textfile_dir/32730.prom"
printf 'half' >"$textfile_dir/32730.prom.new"
printf 'other 1\n' >"$textfile_dir/other.prom"
for conffile in $conffiles; do rm -f "$conffile"; done  # dpkg removes them before postrm purge
run 'postrm purge'
for gone in /var/lib/daylogd "$textfile_dir/32730.prom" "$textfile_dir/32730.prom.new" /var/lib/daylog-ship \
    "$textfile_dir/daylog-ship.prom"; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "postrm purge left $gone"
done
[ -f "$textfile_dir/other.prom" ] || fail "postrm purge removed another file of the exporter's"
echo "maintainer scripts: no conffile changed by postinst; purge removed the counters and state of daylogd and daylog-ship"
