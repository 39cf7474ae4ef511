#!/usr/bin/env bash
# Self-test of ./dev: the configuration folders a caller names reach the programs it starts. .ci/run runs it
# on the host, as a user runs ./dev (the test suite runs inside the build environment already).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
inside=$(mktemp -d "$PWD/build/dev-test.XXXXXX")
outside=$(mktemp -d)
trap 'rm -rf "$inside" "$outside"' EXIT
fail() { echo "test_dev: $*" >&2; exit 1; }

# Folders given relative to the caller's folder, which is not the top folder of the clone.
echo transfer >"$inside/probe"
mkdir "$inside/log"
echo log >"$inside/log/probe"
seen=$(cd "$inside" && VYX_TRANSFERCONFIG_PATH=. VYX_LOGCONFIG_PATH=log ../../dev run \
         sh -c 'cat "$VYX_TRANSFERCONFIG_PATH/probe" "$VYX_LOGCONFIG_PATH/probe"') || true
[ "$seen" = $'transfer\nlog' ] || fail "./dev run read '$seen' from the caller's folders"

# The broker reads the caller's databroker.ini: one without its keys ends the broker at start, naming it.
# (Were it given config/ instead, it would serve until the time-out stops it.)
printf '[databroker]\nshm_timeout = 10\n' >"$inside/databroker.ini"
./dev build >/dev/null
status=0
said=$(VYX_TRANSFERCONFIG_PATH=$inside timeout 60 ./dev broker 'wsn.rr://127.0.0.1:5999' 2>&1) || status=$?
if [ "$status" != 1 ] || ! grep -q "${inside##*/}/databroker.ini" <<<"$said"; then
  fail "./dev broker with the settings of $inside ended with status $status: $said"
fi

# A folder outside the clone: a Debian 13 host runs the programs natively, where it is; the build root of
# another host sees only the clone, so ./dev refuses it and says why.
if (. /etc/os-release && [ "${VERSION_CODENAME:-}" = trixie ]); then
  echo outside >"$outside/probe"
  seen=$(VYX_LOGCONFIG_PATH=$outside ./dev run sh -c 'cat "$VYX_LOGCONFIG_PATH/probe"') || true
  [ "$seen" = outside ] || fail "./dev run read '$seen' from $outside"
else
  status=0
  said=$(VYX_LOGCONFIG_PATH=$outside ./dev run true 2>&1) || status=$?
  if [ "$status" = 0 ] || ! grep -q "VYX_LOGCONFIG_PATH=$outside is outside the clone" <<<"$said"; then
    fail "./dev run with VYX_LOGCONFIG_PATH=$outside ended with status $status: $said"
  fi
fi
echo "test_dev: passed"
