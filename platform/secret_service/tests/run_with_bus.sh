#!/usr/bin/env bash
# Runs a test program on a session bus of its own, in a home folder of its
# own, so no desktop session is needed and none is touched.
#   keyring     a bus with an unlocked gnome-keyring as the Secret Service
#   no_service  a bus on which no Secret Service answers (and none starts)
#   no_bus      no session bus at all
# Exits with 77 (skipped) when a tool it needs is missing.
set -euo pipefail
mode=$1
shift

need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "skipped: $1 is not installed (scripts/setup installs it)"
    exit 77
  fi
}

home=$(mktemp -d "${TMPDIR:-/tmp}/qor-secret-service-XXXXXX")
# Not exec: the folder is removed when the test program has ended.
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config
export XDG_CACHE_HOME=$home/.cache
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export QOR_SECRET_SERVICE_TEST=$mode

case $mode in
  keyring)
    need dbus-run-session
    need dbus-send
    need gnome-keyring-daemon
    # An empty password makes no login keyring; any other does, unlocked.
    # The daemon is ended here: it does not always leave with the bus. It
    # may own its bus name a while after it returns, so the tests start
    # once it does (before, a call could start a second daemon, and its
    # process could not be found to end); none of its output goes to the
    # test's, where it would hold ctest's pipe open after the test ended.
    dbus-run-session -- bash -c '
      printf %s qor-test-password |
        gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1
      pid=
      for _ in $(seq 600); do
        pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
                /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
                string:org.freedesktop.secrets 2>/dev/null | awk "{print \$2}")
        [[ -n $pid ]] && break
        sleep 0.1
      done
      if [[ -z $pid ]]; then
        echo "the keyring daemon did not take its bus name within a minute" >&2
        exit 1
      fi
      "$@"
      rc=$?
      kill "$pid" 2>/dev/null
      exit $rc' run_with_bus "$@"
    ;;
  no_service)
    need dbus-run-session
    # A bus that knows no services to start.
    cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$home/bus.conf" -- "$@"
    ;;
  no_bus)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus-here"
    "$@"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
