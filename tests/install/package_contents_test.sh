#!/bin/sh
# Builds the Debian packages from a build folder (gzip, to stay quick),
# unpacks each into a scratch root with dpkg -x and checks what it holds and
# what its control data says.
#
#   package_contents_test.sh BUILD_DIR PREFIX LIBDIR UNITDIR
set -eu

build=$1
prefix=${2#/}
libdir=$3
unitdir=$4
case $unitdir in /*) unitdir=${unitdir#/} ;; *) unitdir=$prefix/$unitdir ;; esac
case $libdir in /*) libdir=${libdir#/} ;; *) libdir=$prefix/$libdir ;; esac
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kx-package-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
runtime=$(ls "$tmp"/out/kxlogex_*.deb) || fail "no runtime package"
dev=$(ls "$tmp"/out/kxlogex-dev_*.deb) || fail "no development package"

dpkg -x "$runtime" "$tmp/root-runtime"
dpkg -x "$dev" "$tmp/root-dev"
(cd "$tmp/root-runtime" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/runtime.list"
(cd "$tmp/root-dev" && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/dev.list"

has() {  # list, path
  grep -qx -- "$2" "$tmp/$1.list" || { cat "$tmp/$1.list"; fail "$1 package lacks $2"; }
}
for f in $prefix/bin/kxlog $prefix/bin/kxverify $prefix/bin/kxhost \
         $libdir/kxsafecheck/libKXSafeCheck.so $libdir/kxsafecheck/libKXSafeCheck.so.1 \
         $unitdir/kxlog-monitor.service $prefix/share/doc/kxlogex/README.md \
         $prefix/share/doc/kxlogex/examples/KXLogEx.ini $prefix/share/kxlogex/KXLogEx.ini \
         $prefix/lib/sysusers.d/kxlog.conf \
         $prefix/share/doc/kxlogex/copyright $prefix/share/doc/kxlogex/changelog.gz; do
  has runtime "$f"
done
grep -q "^$libdir/kxsafecheck/libKXSafeCheck\.so\.1\.[0-9]*\.[0-9]*$" "$tmp/runtime.list" || fail "plug-in without its full version"
for f in $prefix/include/kxlogex/ShareLogger/ShareLogClient.h $prefix/include/kxlogex/LogTypes/LogLevel.h \
         $prefix/include/kxlogex/LogTypes/IKXLogEx.h $prefix/include/kxlogex/LogTypes/LogRecord.h \
         $prefix/include/kxlogex/platform/ComBase.h $prefix/include/kxlogex/KXSafeCheck/KXPluginInterface.h \
         $libdir/libKXLogExLib.a $libdir/libkxplatform.a $libdir/pkgconfig/kxlogex.pc \
         $libdir/cmake/KXLogEx/KXLogExConfig.cmake $libdir/cmake/KXLogEx/KXLogExConfigVersion.cmake \
         $libdir/cmake/KXLogEx/KXLogExTargets.cmake \
         $prefix/share/doc/kxlogex-dev/copyright $prefix/share/doc/kxlogex-dev/changelog.gz; do
  has dev "$f"
done
# Nothing of the one package in the other, and no test or benchmark program.
! grep -E '\.(h|a|cmake|pc)$' "$tmp/runtime.list" || fail "development files in the runtime package"
! grep -E "^$prefix/bin/|\.so" "$tmp/dev.list" || fail "runtime files in the development package"
! grep -E '(_test|bench_|test_|helper)' "$tmp/runtime.list" "$tmp/dev.list" || fail "test programs packaged"

# The unit starts the packaged kxlog as its own user.
unit=$tmp/root-runtime/$unitdir/kxlog-monitor.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$tmp/root-runtime$exec_start" ] || fail "ExecStart=$exec_start is not in the package"
grep -qx 'User=kxlog' "$unit" || fail "the unit does not run as kxlog"
grep -qx 'LogsDirectory=wendrix' "$unit" || fail "the unit has no LogsDirectory"
grep -q '^ExecReload=.*kxlog reload' "$unit" || fail "the unit has no ExecReload"

# Control data: dependencies from shlibdeps and the user-creating postinst.
depends=$(dpkg-deb -f "$runtime" Depends)
for d in adduser libc6 libssl3 libjsoncpp25; do
  echo "$depends" | grep -q "$d" || fail "runtime Depends lacks $d: $depends"
done
dpkg-deb -e "$runtime" "$tmp/control"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
done
# The service's configuration is the postinst's to make, never replaced by an upgrade.
! grep -q '^var/' "$tmp/runtime.list" || fail "files under /var in the package"
sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$tmp/control/postinst" | grep -q 'adduser .*--system.* kxlog$' || fail "postinst does not create the kxlog user"
[ "$(dpkg-deb -f "$dev" Package)" = kxlogex-dev ] || fail "development package name"
echo PASS
