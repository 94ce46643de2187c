#!/bin/sh
# Runs the netlayer package's maintainer scripts as dpkg would, with deb-systemd-helper,
# deb-systemd-invoke, systemctl and systemd-tmpfiles replaced by stubs that note their calls,
# once without and once with a running systemd (/run/systemd/system). Run by the namespace
# wrapper: /run is a private tmpfs here.
# Usage: maintainer_scripts_test.sh OUT_DIR
set -eu
out=$1
work=$(mktemp -d)
trap 'umount /etc 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
dpkg-deb -e "$out/netlayer.deb" "$work/control"
# Whatever the scripts write under /etc lands in a private layer, not on the machine.
mkdir "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
    fail "cannot lay a private layer over /etc"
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
# Every configure makes the system user of the hardened drop-in (adduser changes nothing when
# it exists); nothing removes it.
user='adduser --system --group --quiet --home /nonexistent --no-create-home daylogd'
# A new install enables and starts nothing; the operator decides.
check no '' 'postinst configure' "$user;$tmpfiles;$helper debian-installed $unit;$helper update-state $unit"
check yes '' 'postinst configure' "$user;$tmpfiles;$helper debian-installed $unit;$helper update-state $unit;$reload"
# An upgrade keeps the operator's enabling and restarts a running daemon (only a running one).
check yes 'installed enabled' 'postinst configure 1.0.0' \
    "$user;$tmpfiles;$helper debian-installed $unit;$helper unmask $unit;$helper --quiet was-enabled $unit;$helper enable $unit;$helper update-state $unit;$reload;deb-systemd-invoke try-restart $unit"
check yes 'installed' 'postinst configure 1.0.0' \
    "$user;$tmpfiles;$helper debian-installed $unit;$helper unmask $unit;$helper --quiet was-enabled $unit;$helper update-state $unit;$reload;deb-systemd-invoke try-restart $unit"
check yes '' 'postinst abort-upgrade 1.0.1' \
    "$helper debian-installed $unit;$helper update-state $unit;$reload;deb-systemd-invoke try-restart $unit"
# Removal stops the daemon; the unit stays masked until the package returns or is purged.
check yes '' 'prerm remove' "deb-systemd-invoke stop $unit"
check no '' 'prerm remove' ''
check yes '' 'prerm upgrade 1.0.1' ''
check yes '' 'postrm remove' "$reload;$helper mask $unit"
check no '' 'postrm purge' "$helper purge $unit;$helper unmask $unit"
check yes '' 'postrm upgrade 1.0.1' ''
echo "maintainer scripts: the unit's state kept by deb-systemd-helper, as expected in every case"
