#!/bin/sh
# Starts a stock Debian web server in the foreground, as root, with the config of
# stock_web_servers/KIND.conf written into DIR (@DIR@ replaced by DIR, @CERTS@ by CERTS, the
# directory of the test certificates). The server's pid is this script's: it execs.
# Usage: stock_web_server.sh nginx|apache2|lighttpd DIR CERTS
set -eu
kind=$1
dir=$2
certs=$3
sed -e "s|@DIR@|$dir|g" -e "s|@CERTS@|$certs|g" "$(dirname "$0")/stock_web_servers/$kind.conf" \
    >"$dir/$kind.conf"
case $kind in
nginx) exec /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" -g "daemon off;" ;;
apache2)
    mkdir -p "$dir/apache2-run" "$dir/apache2-lock"
    exec /usr/sbin/apache2 -d /etc/apache2 -f "$dir/apache2.conf" -DFOREGROUND
    ;;
lighttpd)
    # It opens its error log after dropping its privileges: as stock /var/log/lighttpd, the
    # log belongs to its user.
    touch "$dir/error.log"
    chown www-data:www-data "$dir/error.log"
    exec /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf"
    ;;
*) echo "stock_web_server: no such server: $kind" >&2; exit 2 ;;
esac
