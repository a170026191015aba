#!/usr/bin/env bash
# Sets up, builds and runs the service in the foreground. Arguments go to the service
# (e.g. scripts/run.sh -evvv --conf my.conf).
# JOBS sets the build's parallel jobs (default: the number of processors).
# VELTAMC_BINARY names a service program already built: the script then runs it without setting
# up or building anything (so tests run the script with the program of their own build).
#
# The broker checked is the one of the settings file that the service will read ("mqtt/url",
# default "localhost:1883"), the options read as the service reads them. It is asked for a
# CONNACK to an MQTT CONNECT: a listener there that gives none is named, with what to do. When
# that broker is on this machine (localhost, 127.x.x.x, [::1]) and nothing listens, a mosquitto is
# started there for the run.
#
# Ended by SIGTERM, SIGINT or SIGHUP, the script ends the service, then its mosquitto, and ends
# by that signal. Otherwise it ends its mosquitto when the service ends, with the service's status.
set -euo pipefail
cd "$(dirname "$0")/.."

service_pid=""
broker_pid=""
broker_dir=""

# Whether the child has ended: gone, or a zombie waiting to be reaped.
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  [[ ${stat##*) } == Z* ]]
}

# Ends a child of the script: SIGTERM, SIGKILL when it has not ended within 10 s; then reaps it.
end_child() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    ended "$pid" && break
    sleep 0.1
  done
  ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The broker drops the service's connection, and publishes its will, once it has read the end
# of it: ended before that, it would take the will with it. A connection that the peer has
# closed and the broker not yet is in CLOSE_WAIT (state 08 of /proc/net/tcp*) on the broker's
# port; waits up to 5 s until there is none.
await_closed_connections() {
  local port_hex i
  port_hex=$(printf '%04X' "$1")
  for ((i = 0; i < 50; i++)); do
    awk -v port=":$port_hex" '$2 ~ port "$" && $4 == "08" { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null || return 0
    sleep 0.1
  done
}

# The service first, so that its broker sees it go; then the broker.
end_children() {
  end_child "$service_pid"
  service_pid=""
  if [ -n "$broker_pid" ]; then
    await_closed_connections "$port"
    end_child "$broker_pid"
    broker_pid=""
  fi
  [ -z "$broker_dir" ] || rm -rf "$broker_dir"
  broker_dir=""
}

# Ends the children, then the script itself by the same signal, so that its parent sees how it ended.
end_by() {
  trap '' TERM INT HUP
  end_children
  trap - EXIT "$1"
  kill -s "$1" $$
  exit $((128 + $(kill -l "$1")))
}
trap end_children EXIT
trap 'end_by TERM' TERM
trap 'end_by INT' INT
trap 'end_by HUP' HUP

if [ -n "${VELTAMC_BINARY:-}" ]; then
  service=$VELTAMC_BINARY
else
  bash scripts/setup.sh
  source scripts/ccache.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build build/release -j"${JOBS:-$(nproc)}" --target veltamc
  service=build/release/src/veltamc
fi

# The service's options, read by getopt as the service reads them (combined short options, long
# ones abbreviated, options after other arguments, "--"). Sets conf to the settings file it will
# read, and connects to whether it will connect to a broker: not with -h, -V or -d, nor with a
# command line that it refuses.
conf="veltamc.conf"
connects=1
read_options() {
  local parsed
  if ! parsed=$(getopt -q -o hVvecf:d: -l help,version,verbose,stderr,color,conf:,decrypt: -- "$@"); then
    connects=0
    return
  fi
  eval set -- "$parsed"
  while [ "$1" != "--" ]; do
    case "$1" in
      -f | --conf) conf=$2; shift ;;
      -d | --decrypt) connects=0; shift ;;
      -h | --help | -V | --version) connects=0 ;;
    esac
    shift
  done
}
read_options "$@"

# "mqtt/url" of the settings file as the service reads it: the first JSON value of the file, with
# its members' names joined by "/" (the object mqtt's member url, or a member named "mqtt/url",
# which comes later in name order and so wins); the default when the file is missing or no JSON.
url="localhost:1883"
if [ -r "$conf" ]; then
  found=$(jq -nr 'input
    | [paths(type != "object" and type != "array") as $p
       | select($p | map(tostring) | join("/") == "mqtt/url") | [$p, getpath($p)]]
    | sort_by(.[0]) | last | .[1] // "" | tostring' <"$conf" 2>/dev/null) || found=""
  [ -n "$found" ] && url=$found
fi

# Host and port of the URL as the service reads them: "tcp://" or "mqtt://" before, a path after,
# an IPv6 address in brackets, port 1883 when none is given. Fails for any other form.
split_url() {
  local rest=$url
  if [[ $rest == *://* ]]; then
    case "${rest%%://*}" in tcp | mqtt) ;; *) return 1 ;; esac
    rest=${rest#*://}
  fi
  rest=${rest%%/*}
  local in_brackets='^\[([0-9A-Fa-f:.]+)\](:([0-9]+))?$' plain='^([^]:[]+)(:([0-9]+))?$'
  if [[ $rest =~ $in_brackets ]] || [[ $rest =~ $plain ]]; then
    host=${BASH_REMATCH[1]}
    port=${BASH_REMATCH[3]:-1883}
    [ ${#port} -le 5 ] && ((10#$port >= 1 && 10#$port <= 65535)) && return 0
  fi
  return 1
}

# What listens at the host's port: "mqtt" when it answers an MQTT CONNECT with a CONNACK (whether
# it accepts the client or not), "none" when no connection is made, "other" otherwise.
probe() {
  local reply
  reply=$(timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/$1" || exit
    printf open
    printf "\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00" >&3
    head -c 2 <&3 | od -An -tx1 | tr -d " \n"
    printf "\xe0\x00" >&3' "$1" "$2" 2>/dev/null) || true
  case "$reply" in
    open2002) echo mqtt ;;
    open*) echo other ;;
    *) echo none ;;
  esac
}

is_this_machine() {
  [[ $1 == localhost || $1 == ::1 || $1 =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]]
}

# The program that listens on the port of this machine, as "name (pid N)", when ss can tell.
holder() {
  command -v ss >/dev/null || return 0
  ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' | head -n 1
}

# Starts mosquitto on the address and port, and waits until it answers as a broker; says why and
# fails when it ends first or does not answer within 10 s.
start_broker() {
  local address=$1 shown=$2 i
  broker_dir=$(mktemp -d)
  printf 'listener %s %s\nallow_anonymous true\n' "$port" "$address" >"$broker_dir/mosquitto.conf"
  echo "Broker $url does not answer: starting mosquitto on $shown:$port for this run"
  mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ "$(probe "$address" "$port")" = mqtt ] && return 0
    ended "$broker_pid" && break
    sleep 0.1
  done
  echo "mosquitto did not start on $shown:$port:" >&2
  cat "$broker_dir/mosquitto.log" >&2
  return 1
}

check_broker() {
  if ! split_url; then
    echo "Broker $url of $conf is no plain TCP address that this script can check"
    return
  fi
  local shown=$host
  [[ $host == *:* ]] && shown="[$host]"
  case "$(probe "$host" "$port")" in
    mqtt) ;;
    other)
      local what=""
      is_this_machine "$host" && what=$(holder "$port")
      echo "Broker $url of $conf: $shown:$port is held by ${what:-a program}, which does not answer as an MQTT" \
        "broker (no CONNACK to a CONNECT). End it, or set \"mqtt/url\" in $conf to the broker's address;" \
        "the service tries again 2 s after each failed try (a try at an address that takes the connection and never answers costs its 5 s connect time-out first) until a broker answers there."
      ;;
    none)
      if is_this_machine "$host"; then
        # The service tries every address of localhost: 127.0.0.1 is one of them.
        [ "$host" = localhost ] && host=127.0.0.1 && shown=127.0.0.1
        start_broker "$host" "$shown" || exit 1
      else
        echo "Broker $url does not answer: the service tries again 2 s after each failed try (a try at an address that takes the connection and never answers costs its 5 s connect time-out first) until it does"
      fi
      ;;
  esac
}

host=""
port=""
[ $connects -eq 0 ] || check_broker

"$service" "$@" &
service_pid=$!
status=0
wait "$service_pid" || status=$?
service_pid=""
exit $status
