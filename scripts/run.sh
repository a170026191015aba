#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground. Arguments go to the service
# (e.g. scripts/run.sh -evvv --conf my.conf).
# JOBS sets the build's parallel jobs (default: the number of processors).
#
# When the broker of the settings file ("mqtt/url", default "localhost:1883") is on this machine
# and does not answer, a mosquitto is started on 127.0.0.1 for the run and ended with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/ccache.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build/release -j"${JOBS:-$(nproc)}" --target veltamc

# The settings file the service will read: the last -f/--conf argument, else the default.
conf="veltamc.conf"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    -f | --conf) [ $((i + 1)) -lt ${#args[@]} ] && conf="${args[$((i + 1))]}" ;;
    --conf=*) conf="${args[$i]#--conf=}" ;;
  esac
done

# "mqtt/url" is the only "url" member of the file ("backend" names its own "...Url").
url="localhost:1883"
if [ -r "$conf" ]; then
  found=$(grep -o '"url"[[:space:]]*:[[:space:]]*"[^"]*"' "$conf" | head -n 1 | sed 's/.*:[[:space:]]*"\(.*\)"/\1/' || true)
  [ -n "$found" ] && url="$found"
fi
hostport="${url#*://}"
host="${hostport%:*}"
port="${hostport##*:}"
[ "$port" = "$hostport" ] && port=1883

answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

broker_pid=""
broker_dir=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  [ -n "$broker_dir" ] && rm -rf "$broker_dir"
  return 0
}
trap cleanup EXIT

if ! answers "$host" "$port"; then
  case "$host" in
    localhost | 127.* | ::1)
      broker_dir=$(mktemp -d)
      printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$broker_dir/mosquitto.conf"
      echo "Broker $url does not answer: starting mosquitto on 127.0.0.1:$port for this run"
      mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
      broker_pid=$!
      for _ in $(seq 50); do answers 127.0.0.1 "$port" && break; sleep 0.1; done
      ;;
    *)
      echo "Broker $url does not answer: the service retries every 2 s until it does"
      ;;
  esac
fi

build/release/src/veltamc "$@"
