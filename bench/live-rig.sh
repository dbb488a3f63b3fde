# Sourced by bench/load and bench/soak: a simulated rig and the server in live mode against it,
# inside the private network namespace the caller runs in (never on the machine's own network).
#   start_live_rig BUILD WORK RIG_JSON UNITS   starts the simulator and the server; sets SIM,
#                                             SRV (their pids), PORT, TOKEN and SERVER_IP
#   add_phone_addresses                       10.77.10.10 to .209 on lo: the phones' sources
#   stop_live_rig                             stops both and puts the device cache back
# Units sit at 10.77.8.11 and up (cuelark-sim --generate), the server is reached by phones at
# 10.77.9.1 and by the host's own pages at 127.0.0.1. The save dialog is a stand-in that
# answers WORK/show.lrk, so a show save needs no desktop.

SERVER_IP=10.77.9.1

add_phone_addresses() {
  local i
  for i in $(seq 10 209); do ip addr add "10.77.10.$i/32" dev lo; done
}

start_live_rig() {
  local build=$1 work=$2 rig=$3 units=$4 i
  ip addr replace "$SERVER_IP/32" dev lo
  for i in $(seq 11 $(( 10 + units ))); do ip addr replace "10.77.8.$i/32" dev lo; done
  # The Shure device cache lives beside the program: keep the build's own and put it back.
  LIVE_CACHE=$build/devices_cache.json
  LIVE_WORK=$work
  [ -f "$LIVE_CACHE" ] && cp "$LIVE_CACHE" "$work/devices_cache.saved"
  mkdir -p "$work/data" "$work/bin"
  printf '#!/bin/sh\necho %s/show.lrk\n' "$work" > "$work/bin/zenity"
  chmod +x "$work/bin/zenity"
  "$build/cuelark-sim" "$rig" > "$work/sim.log" 2>&1 &
  SIM=$!
  PORT=$(( 20000 + RANDOM % 10000 ))
  (cd "$work" && DISPLAY=:bench PATH="$work/bin:$PATH" CUELARK_DATA_DIR=$work/data TALLYDECK_PORT=$PORT \
    SHURE_IPS="10.77.8.11-$(( 10 + units ))" exec "$build/cuelark" > "$work/server.log" 2>&1) &
  SRV=$!
  local got=0
  for _ in $(seq 600); do   # bounded: 60 s for every channel to report
    if ! kill -0 "$SRV" 2>/dev/null; then
      echo "the server stopped:" >&2; cat "$work/server.log" >&2; exit 1
    fi
    got=$(curl -s "http://127.0.0.1:$PORT/meters" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' 2>/dev/null || echo 0)
    [ "$got" -ge $(( units * 4 - 3 )) ] && break
    sleep 0.1
  done
  TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/data/remote_token.json")
  echo "live rig: $got channels reporting, server pid $SRV on port $PORT"
}

stop_live_rig() {
  [ -n "${SRV:-}" ] && kill "$SRV" 2>/dev/null && wait "$SRV" 2>/dev/null
  [ -n "${SIM:-}" ] && kill "$SIM" 2>/dev/null && wait "$SIM" 2>/dev/null
  if [ -f "$LIVE_WORK/devices_cache.saved" ]; then cp "$LIVE_WORK/devices_cache.saved" "$LIVE_CACHE"; else rm -f "$LIVE_CACHE"; fi
  return 0
}
