#!/bin/sh
# Installs, upgrades, removes and purges the Debian packages in a throwaway
# root (dpkg --root, scripts run outside a chroot with DPKG_ROOT set) with
# systemctl, deb-systemd-helper, deb-systemd-invoke, systemd-tmpfiles,
# adduser, getent and chown replaced by recorders on PATH. Checks what each
# maintainer script asked of systemd, in which order, the default INI made
# on a fresh install and kept over an upgrade, the unit's paths, and that
# purge leaves no state or log files.
#
#   package_scripts_test.sh BUILD_DIR SOURCE_DIR PREFIX UNITDIR
set -eu

build=$1
src=$2
prefix=${3#/}
unitdir=$4
case $unitdir in /*) unitdir=${unitdir#/} ;; *) unitdir=$prefix/$unitdir ;; esac
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kx-package-scripts.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/calls" ] && { echo "--- calls:"; cat "$tmp/calls"; } >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
runtime=$(ls "$tmp"/out/kxlogex_*.deb) || fail "no runtime package"
dev=$(ls "$tmp"/out/kxlogex-dev_*.deb) || fail "no development package"

# The recorders: each writes its name and arguments to $tmp/calls. getent
# knows the user once adduser made it.
mkdir -p "$tmp/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke systemd-tmpfiles chown; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$tool" "$tmp" >"$tmp/bin/$tool"
done
printf '#!/bin/sh\necho "adduser $*" >>"%s/calls"\ntouch "%s/user-made"\n' "$tmp" "$tmp" >"$tmp/bin/adduser"
printf '#!/bin/sh\n[ "$1 $2" = "passwd kxlog" ] && [ -e "%s/user-made" ] && echo "kxlog:x:999:999::/nonexistent:/usr/sbin/nologin"\n' \
  "$tmp" >"$tmp/bin/getent"
chmod +x "$tmp"/bin/*

root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/run/systemd/system"
: >"$root/var/lib/dpkg/status"
kxdpkg() {
  PATH="$tmp/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >>"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg $*"; }
}
calls() { if [ -f "$tmp/calls" ]; then cat "$tmp/calls"; fi; : >"$tmp/calls"; }
# expect STEP CALLS...: exactly these calls, in this order.
expect() {
  step=$1; shift
  got=$(calls)
  want=$(for c in "$@"; do echo "$c"; done)
  [ "$got" = "$want" ] || { printf '%s: calls\n%s\nwanted\n%s\n' "$step" "$got" "$want" >&2; fail "$step"; }
}
unit=kxlog-monitor.service

# Fresh install while systemd runs: user, state folder, object folders,
# enabled and started.
kxdpkg -i "$runtime" "$dev"
expect "install" \
  "adduser --quiet --system --group --no-create-home --home /nonexistent --gecos KXLogEx log monitor kxlog" \
  "chown kxlog:kxlog $root/var/lib/wendrix $root/var/lib/wendrix/KXLogEx.ini" \
  "systemd-tmpfiles --root=$root --create kxlogex.conf" \
  "deb-systemd-helper unmask $unit" "deb-systemd-helper --quiet was-enabled $unit" \
  "deb-systemd-helper enable $unit" "systemctl --system daemon-reload" "deb-systemd-invoke start $unit"

# The default configuration: a continuous series of 1024 KiB files.
ini=$root/var/lib/wendrix/KXLogEx.ini
[ -f "$ini" ] || fail "no default KXLogEx.ini"
sed -n '/^\[Local\]/,/^\[/p' "$ini" | grep -qx 'FileSize=1024' || fail "the default INI writes no files"
sed -n '/^\[Local\]/,/^\[/p' "$ini" | grep -qx 'LogCrc=0' || fail "the default INI waits for a trigger"
[ "$(stat -c %a "$root/var/lib/wendrix")" = 750 ] || fail "state folder mode $(stat -c %a "$root/var/lib/wendrix")"
[ "$(stat -c %a "$ini")" = 640 ] || fail "KXLogEx.ini mode $(stat -c %a "$ini")"

# The unit: the packaged kxlog, the state folder it reads, the user's entry.
unitfile=$root/$unitdir/$unit
[ -f "$unitfile" ] || fail "no unit at /$unitdir"
exec_start=$(sed -n 's/^ExecStart=//p' "$unitfile")
[ -x "$root${exec_start%% *}" ] || fail "ExecStart=$exec_start is not installed"
[ "${exec_start#* }" = "monitor --dir /var/lib/wendrix" ] || fail "ExecStart=$exec_start"
grep -qx 'StateDirectory=wendrix' "$unitfile" || fail "StateDirectory is not /var/lib/wendrix"
grep -qx 'LogsDirectory=wendrix' "$unitfile" || fail "LogsDirectory is not /var/log/wendrix"
exec_reload=$(sed -n 's/^ExecReload=//p' "$unitfile")
[ "$exec_reload" = "${exec_start%% *} reload --dir /var/lib/wendrix" ] || fail "ExecReload=$exec_reload"
grep -q '^u kxlog ' "$root/$prefix/lib/sysusers.d/kxlog.conf" || fail "no sysusers.d entry for kxlog"
if [ -f "$src/packaging/tmpfiles.d/kxlogex.conf" ]; then
  cmp -s "$src/packaging/tmpfiles.d/kxlogex.conf" "$root/$prefix/lib/tmpfiles.d/kxlogex.conf" ||
    fail "the tmpfiles.d entry is not installed"
fi

# An operator's change (and what the monitor wrote back) survives the upgrade; the upgrade restarts the service
# and does not stop it in the old prerm.
echo '; kept' >>"$ini"
kxdpkg -i "$runtime"
expect "upgrade" \
  "chown kxlog:kxlog $root/var/lib/wendrix $root/var/lib/wendrix/KXLogEx.ini" \
  "systemd-tmpfiles --root=$root --create kxlogex.conf" \
  "deb-systemd-helper unmask $unit" "deb-systemd-helper --quiet was-enabled $unit" \
  "deb-systemd-helper enable $unit" "systemctl --system daemon-reload" "deb-systemd-invoke restart $unit"
tail -n 1 "$ini" | grep -qx '; kept' || fail "the upgrade replaced the operator's KXLogEx.ini"

# Remove: stopped first, systemd told, the unit masked; state and logs stay.
mkdir -p "$root/var/log/wendrix" && echo line >"$root/var/log/wendrix/26010100.log"
kxdpkg -r kxlogex
expect "remove" "deb-systemd-invoke stop $unit" "systemctl --system daemon-reload" "deb-systemd-helper mask $unit"
[ -f "$ini" ] && [ -f "$root/var/log/wendrix/26010100.log" ] || fail "remove deleted the state or the logs"
[ ! -e "$root/$prefix/bin/kxlog" ] || fail "remove left kxlog"

# Purge: the monitor stopped before its folders go, then nothing is left.
kxdpkg -P kxlogex
expect "purge" "deb-systemd-helper purge $unit" "deb-systemd-helper unmask $unit" "deb-systemd-invoke stop $unit"
for d in var/lib/wendrix var/log/wendrix; do
  [ ! -e "$root/$d" ] || fail "purge left /$d"
done

# Without a running systemd (a chroot, an image build): enabled, not started.
rm -rf "$root/run/systemd"
kxdpkg -i "$runtime"
expect "install without systemd" \
  "chown kxlog:kxlog $root/var/lib/wendrix $root/var/lib/wendrix/KXLogEx.ini" \
  "systemd-tmpfiles --root=$root --create kxlogex.conf" \
  "deb-systemd-helper unmask $unit" "deb-systemd-helper --quiet was-enabled $unit" \
  "deb-systemd-helper enable $unit"
kxdpkg -P kxlogex
expect "purge without systemd" "deb-systemd-helper mask $unit" "deb-systemd-helper purge $unit" "deb-systemd-helper unmask $unit"
echo PASS
