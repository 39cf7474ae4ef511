#!/usr/bin/env bash
# Soak test of the data path: one broker, one publisher at a set rate and several subscribers for a set
# time. Checks that no subscriber lost a sample (sample ids counted), that the resident memory of the broker
# and of every client stays flat after the warm-up, and that no shared-memory segment is left behind.
#   bench/soak.sh [--seconds 600] [--rate 100] [--size 1048576] [--subscribers 4] [--reading-ms 1]
#                 [--slots 8] [--max-growth-kib 8192]
# Runs in the build environment after a build (./dev bench soak [...]); exit status 0 when every check held.
# Not part of the test suite: it takes as long as it is told to.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600 rate=100 size=1048576 subscribers=4 reading=1 slots=8 max_growth=8192
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2 ;;
    --rate) rate=$2 ;;
    --size) size=$2 ;;
    --subscribers) subscribers=$2 ;;
    --reading-ms) reading=$2 ;;
    --slots) slots=$2 ;;
    --max-growth-kib) max_growth=$2 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

bin=$PWD/build/release/bin
for program in vyxBroker vyx-bench; do
  [ -x "$bin/$program" ] || { echo "soak: $bin/$program missing; build first (./dev build)" >&2; exit 2; }
done
work=$PWD/build/bench/soak-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$work"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
low=$(free_port)
[ "$low" -lt 65000 ] || low=$((low - 500))
uri=wsn.rr://127.0.0.1:$port

# Shipped settings, except the notification ports of this run.
cat >"$work/databroker.ini" <<INI
[databroker]
shm_timeout=10
waiting_time=1000
reply_time=6
heartbeat_interval=1
heartbeat_timeout=10
min_port=$low
max_port=$((low + 40))
INI
printf '[datatransferlib]\nreply_time=6\nmax_age_data_sample=10000\n' >"$work/datatransferlib.ini"
for program in vyxbroker vyx-bench; do
  printf 'log4cplus.rootLogger=WARN, OUT\nlog4cplus.appender.OUT=log4cplus::ConsoleAppender\nlog4cplus.appender.OUT.layout=log4cplus::PatternLayout\nlog4cplus.appender.OUT.layout.ConversionPattern=%%D{%%H:%%M:%%S.%%q} %%-5p %%c %%m%%n\n' \
    >"$work/log4cplus_$program.properties"
done
export VYX_TRANSFERCONFIG_PATH=$work VYX_LOGCONFIG_PATH=$work

names=() pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
start() {  # start NAME COMMAND...: runs the command with its output in $work/NAME.log
  local name=$1; shift
  "$@" >"$work/$name.log" 2>&1 &
  names+=("$name") pids+=($!)
}
wait_line() {  # wait_line FILE TEXT SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

failures=0
check() {  # check CONDITION-STATUS TEXT
  if [ "$1" = 0 ]; then echo "soak: ok   - $2"; else echo "soak: FAIL - $2"; failures=$((failures + 1)); fi
}

start broker "$bin/vyxBroker" "wsn.rr://*:$port"
broker=${pids[0]}
"$bin/vyx-bench" --role wait-broker --broker "$uri" --seconds 30 || { echo "soak: broker did not start" >&2; exit 1; }
start publisher "$bin/vyx-bench" --role soak-publisher --broker "$uri" --stream soak --size "$size" --rate "$rate" \
  --seconds "$seconds" --subscribers "$subscribers" --slots "$slots"
publisher=${pids[1]}
wait_line "$work/publisher.log" '^registered' 30 || { echo "soak: publisher did not register" >&2; exit 1; }
for ((i = 1; i <= subscribers; i++)); do
  start "subscriber-$i" "$bin/vyx-bench" --role soak-subscriber --broker "$uri" --stream soak --reading-ms "$reading"
done
wait_line "$work/publisher.log" '^publishing' 60 || { echo "soak: subscribers did not register" >&2; exit 1; }
echo "soak: $subscribers subscribers, $rate samples/s of $size bytes in $slots slots for $seconds s; logs in $work"

# Resident memory of every process, every few seconds, while the publisher runs.
step=$(( seconds / 60 > 1 ? seconds / 60 : 1 ))
t0=$(date +%s)
while kill -0 "$publisher" 2>/dev/null; do
  now=$(( $(date +%s) - t0 ))
  for i in "${!pids[@]}"; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/${pids[$i]}/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$now ${names[$i]} $rss" >>"$work/memory.txt"
  done
  sleep "$step"
done
wait "$publisher" || true
sleep 3
for i in "${!pids[@]}"; do
  case ${names[$i]} in subscriber-*) kill -TERM "${pids[$i]}" 2>/dev/null || true ;; esac
done
for i in "${!pids[@]}"; do
  case ${names[$i]} in subscriber-*) wait "${pids[$i]}" || true ;; esac
done

published=$(awk '/^published/ {print $2}' "$work/publisher.log")
late=$(awk '/^published/ {print $4}' "$work/publisher.log")
[ -n "$published" ]; check $? "publisher published ${published:-nothing} samples (${late:-?} behind schedule)"
for ((i = 1; i <= subscribers; i++)); do
  line=$(grep '^received' "$work/subscriber-$i.log" || true)
  read -r _ received _ first _ last _ lost _ backwards _ empty <<<"${line:-x 0 x -1 x -1 x -1 x -1 x -1}"
  [ "$received" = "${published:-x}" ] && [ "$first" = 0 ] && [ "$last" = $(( ${published:-0} - 1 )) ] &&
    [ "$lost" = 0 ] && [ "$backwards" = 0 ] && [ "$empty" = 0 ]
  check $? "subscriber $i: ${line:-no summary}"
done

# Flat memory: the median of the last three samples against the median of the first three after the
# warm-up (the first fifth of the run, at least 10 s).
warm=$(( seconds / 5 > 10 ? seconds / 5 : 10 ))
for name in "${names[@]}"; do
  growth=$(awk -v n="$name" -v w="$warm" '
    $2 == n && $1 >= w { v[c++] = $3 }
    function med(a, b, c) { return a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b)) }
    END { if (c < 6) { print "short"; exit } print med(v[c-1], v[c-2], v[c-3]) - med(v[0], v[1], v[2]) }' \
    "$work/memory.txt")
  if [ "$growth" = short ]; then
    echo "soak: ----  memory of $name: run too short to judge"
  else
    [ "$growth" -le "$max_growth" ]; check $? "memory of $name grew by $growth KiB after warm-up (limit $max_growth)"
  fi
done

kill -TERM "$broker" 2>/dev/null || true
for ((i = 0; i < 300 && $(kill -0 "$broker" 2>/dev/null && echo 1 || echo 0); i++)); do sleep 0.1; done
left=$(ls /dev/shm | grep -c "^vyx-${port}_" || true)
[ "$left" = 0 ]; check $? "no shared-memory segment of the broker left behind ($left found)"

echo "soak: $([ $failures = 0 ] && echo PASS || echo "FAIL ($failures)")"
[ $failures = 0 ]
