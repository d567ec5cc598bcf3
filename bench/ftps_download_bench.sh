#!/usr/bin/env bash
# FTPS download of a 100 MB file from vsftpd on loopback: ftpsConn (bench program) against curl
# on the same file and server, in one run. Needs root (local user "bblp") and a built
# ftps_download_bench; a release build gives the meaningful figure:
#   cmake --preset release && cmake --build build/release --target ftps_download_bench
#   bench/ftps_download_bench.sh build/release/bench/ftps_download_bench
set -euo pipefail
BIN=${1:?path to ftps_download_bench}
ADDR=127.0.0.29
CODE=31415926
ROUNDS=${ROUNDS:-5}
DIR=$(mktemp -d /tmp/tavlo-ftps-bench-XXXXXX)
trap 'kill $VSFTPD_PID 2>/dev/null || true; rm -rf "$DIR"' EXIT
chmod 755 "$DIR"
mkdir -p "$DIR/root" "$DIR/empty"
chmod 755 "$DIR/root"
head -c 100000000 /dev/urandom >"$DIR/root/big.bin"
chmod 644 "$DIR/root/big.bin"

# The same server set-up as the tests' launcher (tests/support/vsftpd.cpp).
if ! getent passwd bblp >/dev/null; then useradd -M -d / -s /usr/sbin/nologin bblp; fi
usermod -p "$(openssl passwd -6 "$CODE")" bblp
[[ -f /etc/pam.d/tavlo-ftps ]] || printf 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n' >/etc/pam.d/tavlo-ftps
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=printer \
  -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1
printf 'openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\nsystem_default = s\n[s]\nMaxProtocol = TLSv1.2\n' >"$DIR/openssl.cnf"
cat >"$DIR/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
background=NO
listen_address=$ADDR
listen_port=990
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=tavlo-ftps
local_root=$DIR/root
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$DIR/empty
ssl_enable=YES
implicit_ssl=YES
require_ssl_reuse=YES
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file=$DIR/cert.pem
rsa_private_key_file=$DIR/key.pem
pasv_enable=YES
pasv_address=$ADDR
pasv_min_port=40000
pasv_max_port=40999
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
CONF
chmod 711 "$DIR/empty"
OPENSSL_CONF=$DIR/openssl.cnf /usr/sbin/vsftpd "$DIR/vsftpd.conf" &
VSFTPD_PID=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/$ADDR/990) 2>/dev/null && break; sleep 0.1; done

# Alternating rounds, so load on the machine hits all alike. Like is compared with like: curl
# dropping the bytes (-o /dev/null) against stream(), which hands them on chunk by chunk, and
# curl writing a file on tmpfs (fresh memory, as the kernel has to provide it) against transfer(),
# which keeps the whole file in fresh memory.
TMPFS=${TMPFS:-/dev/shm}
curl_s=0; curlmem_s=0; transfer_s=0; stream_s=0
ms() { echo "$1" | grep "^\"$2" | cut -d, -f3; }
add() { awk -v a="$1" -v b="$2" 'BEGIN{print a + b}'; }
for _ in $(seq "$ROUNDS"); do
  t=$(curl -s --ftp-pasv --insecure --tls-max 1.2 -u "bblp:$CODE" "ftps://$ADDR:990/big.bin" -o /dev/null -w '%{time_total}')
  curl_s=$(add "$curl_s" "$t")
  t=$(curl -s --ftp-pasv --insecure --tls-max 1.2 -u "bblp:$CODE" "ftps://$ADDR:990/big.bin" -o "$TMPFS/tavlo-ftps-bench.bin" -w '%{time_total}')
  rm -f "$TMPFS/tavlo-ftps-bench.bin"
  curlmem_s=$(add "$curlmem_s" "$t")
  out=$(TAVLO_FTPS_HOST=$ADDR TAVLO_FTPS_PORT=990 TAVLO_FTPS_CODE=$CODE TAVLO_FTPS_PATH=/big.bin \
    "$BIN" --benchmark_format=csv --benchmark_min_time=0.01 2>/dev/null)
  transfer_s=$(awk -v a="$transfer_s" -v b="$(ms "$out" BM_FtpsTransfer)" 'BEGIN{print a + b / 1000}')
  stream_s=$(awk -v a="$stream_s" -v b="$(ms "$out" BM_FtpsStream)" 'BEGIN{print a + b / 1000}')
done
report() { awk -v n="$1" -v r="$ROUNDS" -v t="$2" -v c="$3" \
  'BEGIN{printf "%-26s %6.1f MB/s  (%3.0f%% of curl)\n", n, 100 * r / t, 100 * c / t}'; }
report "curl -o /dev/null:" "$curl_s" "$curl_s"
report "curl -o $TMPFS file:" "$curlmem_s" "$curlmem_s"
report "ftps stream:" "$stream_s" "$curl_s"
report "ftps transfer:" "$transfer_s" "$curl_s"
report "ftps transfer vs tmpfs:" "$transfer_s" "$curlmem_s"
