#!/usr/bin/env bash
# Without a display the program ends with status 101 and the start-up message, showing no window.
# no_display_test.sh <velmora>
set -u
err=$(env -u DISPLAY -u WAYLAND_DISPLAY GDK_BACKEND=x11 "$1" 2>&1 >/dev/null)
rc=$?
echo "status $rc, standard error: $err"
[ "$rc" -eq 101 ] || { echo "FAIL: expected status 101"; exit 1; }
case "$err" in
  "Fehler beim Start: "?*) ;;
  *) echo "FAIL: message does not begin with 'Fehler beim Start: '"; exit 1 ;;
esac
