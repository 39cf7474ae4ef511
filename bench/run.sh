#!/usr/bin/env bash
# Runs the data-path benchmark in the build environment from the top folder of the clone (./dev bench calls
# it after building): the table goes to standard output, the figures to build/bench/bench-<time>.json and
# the logs of the brokers and clients to build/bench/run-<time>/. Arguments go to vyx-bench (--quick,
# --scale F, --json FILE, --latency-rate R, --latency-reading-ms P, --latency-size BYTES).
# "./dev bench soak [...]" runs bench/soak.sh instead, "./dev bench viewer [...]" only the viewer rows.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = opcua ]; then
  shift
  exec build/release/bin/vyx-opcua-bench "$@"
fi
if [ "${1:-}" = fits ]; then
  shift
  exec python3 bench/fits/fits_bench.py "$@"
fi
if [ "${1:-}" = viewer ]; then
  shift
  PYTHONPATH=build/release/lib exec python3 bench/viewer/viewer_rows.py "$@"
fi
if [ "${1:-}" = soak ]; then
  shift
  exec bench/soak.sh "$@"
fi
out=build/bench
stamp=$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
build/release/bin/vyx-bench --work "$out/run-$stamp" --json "$out/bench-$stamp.json" "$@"
# The Python modules beside the C++ library (bench/python_rows.py); its 16 MiB image rows beside the C++
# local 16 MiB row just measured.
PYTHONPATH=build/release/lib python3 bench/python_rows.py "$@" --work "$out/run-$stamp/python" \
  --json "$out/python-rows-$stamp.json" --bench-json "$out/bench-$stamp.json"
# The topic classes of ModVyxdatatransfericd beside the C++ mapping (bench/python_topics.py).
PYTHONPATH=build/release/lib python3 bench/python_topics.py "$@"
# The image widget and the viewer under a stream of 16 MiB images (bench/viewer/viewer_rows.py).
PYTHONPATH=build/release/lib python3 bench/viewer/viewer_rows.py "$@" --work "$out/run-$stamp/viewer" \
  --json "$out/viewer-rows-$stamp.json"
