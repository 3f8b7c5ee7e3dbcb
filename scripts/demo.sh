#!/usr/bin/env bash
# The main job: two PCs on one machine tunnel real services.
#
#   sudo bash scripts/demo.sh               # one Prosody for both PCs
#   sudo bash scripts/demo.sh --federated   # each PC's account on a server of its own
#
# Installs what is missing, builds, then makes two PCs (network namespaces)
# joined to one Prosody: PC B runs the server application beside an FTP, an
# HTTP and an echo server on its own loopback; PC A runs the client
# application. A connects to B, fetches a web page and downloads and uploads
# a file over FTP through the tunnel with curl and lftp, and the demo prints
# what crossed, the lamps and the event-log lines of both sides. Everything is
# torn down at the end (KEEP=1 keeps the scratch directory).
#
# --federated: PC A's account is on one Prosody, PC B's on another, in
# network namespaces of their own; the two servers federate (s2s,
# authenticated by their certificates), every TLS connection is verified
# against a test CA the demo makes, and the two accounts become contacts
# through messengerd --add-contact alone.
#
# It needs root: network namespaces, and ports 21 and 80 on PC A.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
    echo "demo.sh needs root (network namespaces, ports 21 and 80): sudo bash scripts/demo.sh" >&2
    exit 1
fi

case ${1:-} in
    --federated) export TWOPC_FEDERATED=1 ;;
    "") ;;
    *) echo "usage: sudo bash scripts/demo.sh [--federated]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh || exit 1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build build -j "$(nproc)" --target corvanefortcp messengerd || exit 1

export BUILD_DIR=$PWD/build
source scripts/twopc/lib.sh
trap 'twopc_down' EXIT
trap 'exit 1' INT TERM

step() { printf '\n=== %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*"; exit 1; }

if [ "${TWOPC_FEDERATED:-0}" = 1 ]; then
    step "Two PCs, two federated Prosody servers (one.corvane.test, two.corvane.test), messengerd on each PC, FTP/HTTP/echo servers on PC B"
else
    step "Two PCs: Prosody, messengerd on each, FTP/HTTP/echo servers on PC B"
fi
twopc_up || fail "the two PCs did not come up"
if [ "${TWOPC_FEDERATED:-0}" = 1 ]; then
    echo "PC A is $TWOPC_JID_A, PC B is $TWOPC_JID_B; the servers' s2s links:"
    grep -h "Accepting SASL EXTERNAL\|s2s connection .* complete" "$TWOPC_SCRATCH/x/prosody.log" "$TWOPC_SCRATCH/y/prosody.log" | cut -c17-
    for pc in a b; do grep -h "connected as .*@" "$TWOPC_SCRATCH/pc-$pc/messengerd.log" | tail -n1 | cut -c25-; done
fi

step "Programs: PC B server application, PC A client application"
twopc_start_program b && twopc_start_program a || fail "a program did not start"
for pc in b a; do
    twopc_wait_trace "$pc" 'notify from SkypeCom status chenge 1' 30 ||
        fail "the program of PC $pc did not attach to its messenger"
done
twopc_wait_trace a 'CONNECTABLE pcb@' 30 || fail "PC A never saw PC B's applications"

step "PC A presses its connect button"
twopc_press_connect a
twopc_wait_trace a 'STREAM UP' 30 || fail "no stream came up"
twopc_wait_trace a 'LAMPS 0:L.. 0d:... 1:L.. 2:L.. 3:L.. 4:L' 30 || fail "PC A's services did not start listening"
echo "PC A listens on 21, 80, 2401, 5900 and 9023; lamps: $(twopc_last_lamps a)"

work=$TWOPC_SCRATCH/demo
mkdir -p "$work"
run_a() { twopc_exec a timeout 120 "$@"; }

step "HTTP: curl http://127.0.0.1/ and a 5 MB file on PC A, served by PC B"
run_a curl -s http://127.0.0.1/ || fail "HTTP page"
echo
run_a curl -s -o "$work/big.bin" -w 'big.bin: %{size_download} bytes at %{speed_download} B/s\n' \
    http://127.0.0.1/big.bin || fail "HTTP download"
[ "$(sha256sum <"$work/big.bin")" = "$(sha256sum <"$TWOPC_SCRATCH/b/www/big.bin")" ] ||
    fail "the downloaded file differs"
echo "sha256 equal to the file on PC B"

step "FTP: download and upload with curl (extended passive) and lftp"
run_a curl -s -o "$work/allbytes.bin" -w 'curl get: %{size_download} bytes at %{speed_download} B/s\n' \
    ftp://127.0.0.1/allbytes.bin || fail "curl FTP download"
cmp -s "$work/allbytes.bin" "$TWOPC_SCRATCH/b/ftp/allbytes.bin" || fail "FTP download differs"
head -c 2000000 /dev/urandom >"$work/upload.bin"
# The client application serves one connection of a service at a time: let
# the previous one end (lamp C of the FTP row off) before the next.
ftp_idle() { twopc_wait_trace a 'LAMPS 0:L-' 10 "$(twopc_trace_mark a)" || sleep 2; }
ftp_idle
run_a curl -s -T "$work/upload.bin" -w 'curl put: %{size_upload} bytes at %{speed_upload} B/s\n' \
    ftp://127.0.0.1/upload/by-curl.bin || fail "curl FTP upload"
ftp_idle
run_a lftp -e "set net:max-retries 1; set net:timeout 20; get allbytes.bin -o $work/lftp.bin; \
put $work/upload.bin -o upload/by-lftp.bin; bye" ftp://anonymous:demo@127.0.0.1 || fail "lftp"
cmp -s "$work/lftp.bin" "$TWOPC_SCRATCH/b/ftp/allbytes.bin" || fail "lftp download differs"
for f in by-curl.bin by-lftp.bin; do
    cmp -s "$work/upload.bin" "$TWOPC_SCRATCH/b/ftp/upload/$f" || fail "upload $f differs on PC B"
done
echo "every file is byte for byte the same on both PCs"

step "Echo on port 9023"
( printf 'hello through the tunnel\n'; sleep 1 ) | run_a socat - TCP:127.0.0.1:9023

step "Lamps (L listening, C connected, P peer connected) and throughput"
# The lamps are refreshed once a second: show a line written from now on.
for pc in a b; do twopc_wait_trace "$pc" '^LAMPS ' 3 "$(twopc_trace_mark "$pc")" || true; done
echo "PC A: $(twopc_last_lamps a)"
echo "PC B: $(twopc_last_lamps b)"
grep -a '^THROUGHPUT' "$(twopc_trace a)" | tail -3

for pc in a b; do
    step "Event log of PC $pc ($TWOPC_SCRATCH/pc-$pc/LOG0.log, cp932)"
    iconv -f CP932 -t UTF-8 "$TWOPC_SCRATCH/pc-$pc/LOG0.log" | tail -25
done

step "Disconnect"
mark=$(twopc_trace_mark a)
twopc_press_connect a
twopc_wait_trace a 'STREAM DOWN' 30 "$mark" || echo "(the streams are still up)"
twopc_wait_trace a '^LAMPS 0:--- 0d:--- 1:--- 2:--- 3:--- 4:---' 5 "$mark" || true
echo "PC A: $(twopc_last_lamps a)"
printf '\nDEMO PASSED\n'
