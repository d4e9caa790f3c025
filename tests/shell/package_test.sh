#!/usr/bin/env bash
# Builds the .deb with CPack and reads it back with dpkg-deb: contents, links, Depends; the
# unpacked executable starts (and, without a display, ends with the start-up failure).
# package_test.sh <build dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
# The package carries the one version of the build-time configuration.
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' \
  "$(dirname "$0")/../../core/velmora.conf.json")
deb=$(ls "$tmp"/out/velmora_"$version"_*.deb)
fail() { echo "FAIL: $*"; exit 1; }

[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx ffmpeg || fail "Depends lacks ffmpeg"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends lacks WebKitGTK"

contents=$(dpkg-deb -c "$deb")
for entry in \
  "./usr/lib/velmora/velmora" \
  "./usr/lib/velmora/ffmpeg -> /usr/bin/ffmpeg" \
  "./usr/bin/velmora -> ../lib/velmora/velmora" \
  "./usr/share/applications/velmora.desktop" \
  "./usr/share/icons/hicolor/32x32/apps/velmora.png" \
  "./usr/share/icons/hicolor/128x128/apps/velmora.png" \
  "./usr/share/icons/hicolor/256x256/apps/velmora.png"; do
  grep -qF -- "$entry" <<<"$contents" || fail "missing $entry"
done

dpkg-deb -x "$deb" "$tmp/root"
grep -qx "Exec=velmora" "$tmp/root/usr/share/applications/velmora.desktop" || fail "desktop entry Exec"
grep -qx "Icon=velmora" "$tmp/root/usr/share/applications/velmora.desktop" || fail "desktop entry Icon"
set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11 "$tmp/root/usr/bin/velmora" 2>&1)
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "unpacked executable: status $rc ($err)"
case "$err" in "Fehler beim Start: "*) ;; *) fail "unpacked executable: $err" ;; esac
echo "ok: $(basename "$deb")"
