#!/bin/sh
# The desktop program without --headless loads the window module it carries and gets as
# far as serving the page under a virtual display; a module that cannot be loaded (one
# needing a core symbol the program does not export, say) ends the program at once instead.
# usage: window_program_test.sh <quillmark>
set -u
exe="$1"
dir=$(mktemp -d)
mkdir -p "$dir/home" "$dir/cfg" "$dir/tmp"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/cfg" TMPDIR="$dir/tmp" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/quillmark-test-bus" \
  setsid xvfb-run -a -s "-screen 0 1280x800x24" "$exe" >"$dir/out.txt" 2>&1 &
pid=$!
status=1
tries=0
# Bounds a hang only: the loop ends as soon as the log shows the bridge or the program ends.
while [ $tries -lt 1200 ]; do
  if grep -qs "bridge listening" "$dir"/cfg/Quillmark/logs/*; then
    status=0
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
  tries=$((tries + 1))
done
kill -TERM "-$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [ $status -ne 0 ]; then
  echo "the windowed program did not start its bridge:"
  cat "$dir/out.txt"
fi
rm -rf "$dir"
exit $status
