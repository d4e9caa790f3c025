#!/usr/bin/env bash
# Runs window scenarios one after another under one virtual display, with a private home, data
# and cache folder (so settings written by one run are seen by the next).
# run_window_test.sh <window_driver> <screenshot> <scenario>...
set -uo pipefail
driver=$1 shot=$2
shift 2
tmp=$(mktemp -d)
# WebKit's helper processes may still be finishing when a run ends.
trap 'sleep 1; rm -rf "$tmp" 2>/dev/null || true' EXIT
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export XDG_RUNTIME_DIR=$tmp/run NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
for scenario in "$@"; do
  echo "== $scenario"
  xvfb-run -a -s "-screen 0 1280x1024x24" "$driver" "$scenario" "$shot" || { echo "scenario $scenario failed"; exit 1; }
done
