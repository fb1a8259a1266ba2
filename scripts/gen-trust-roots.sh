#!/usr/bin/env bash
# Makes the root certificates of the embedded trust sets
# (common/api/trusted.d/<set>/cloud_<set>_<YYYYMMDD>.crt): self-signed X.509 v3
# CA certificates with an ECDSA P-256 key, signed with ECDSA and SHA-256, that
# expire at the end of the day named in the file name.
#
# Usage: scripts/gen-trust-roots.sh KEY_DIR [SET...]
#   KEY_DIR receives the private keys (<set>_root.key). It must lie outside the
#   repository: the keys are the authority's secrets and are never committed.
#   SET is dev, prod or stage; all three when none is given. An existing
#   certificate of a set is replaced.
set -euo pipefail

usage() { echo "usage: $0 KEY_DIR [dev|prod|stage ...]" >&2; exit 2; }
[[ $# -ge 1 ]] || usage
key_dir=$1
shift

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
mkdir -p "$key_dir"
key_dir=$(cd "$key_dir" && pwd -P)
case "$key_dir/" in
  "$repo"/*) echo "gen-trust-roots: $key_dir is inside the repository; keep the keys elsewhere" >&2; exit 1 ;;
esac
chmod 700 "$key_dir"

# Set name -> expiry day (YYYYMMDD), which is also part of the file name.
declare -A expiry=([dev]=20400502 [prod]=20400502 [stage]=20280811)
declare -A title=([dev]=Dev [prod]=Prod [stage]=Stage)

sets=("$@")
[[ ${#sets[@]} -gt 0 ]] || sets=(dev prod stage)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "openssl ca" is the one command-line tool that takes an exact end date.
cat >"$work/ca.cnf" <<CNF
[ ca ]
default_ca = root

[ root ]
dir = $work
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = policy_any
email_in_dn = no
unique_subject = no
copy_extensions = none
x509_extensions = v3_root
preserve = yes

[ policy_any ]
organizationName = supplied
commonName = supplied

[ v3_root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF

for set in "${sets[@]}"; do
  [[ -n "${expiry[$set]:-}" ]] || { echo "gen-trust-roots: unknown set \"$set\"" >&2; exit 2; }
  day=${expiry[$set]}
  out_dir="$repo/common/api/trusted.d/$set"
  out="$out_dir/cloud_${set}_${day}.crt"
  key="$key_dir/${set}_root.key"

  : >"$work/index.txt"
  openssl rand -hex 16 | sed 's/^[89a-f]/7/' >"$work/serial"  # positive 128-bit serial
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$key")
  openssl req -new -key "$key" -subj "/O=Kelvo/CN=Kelvo ${title[$set]} Root CA" -out "$work/$set.csr"
  mkdir -p "$out_dir"
  openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$key" -in "$work/$set.csr" \
    -startdate "$(date -u +%Y%m%d000000Z)" -enddate "${day}235959Z" -notext -out "$work/$set.crt" 2>"$work/ca.log" ||
    { cat "$work/ca.log" >&2; exit 1; }
  # Only the PEM block: the embedded store holds nothing else.
  openssl x509 -in "$work/$set.crt" -out "$out"
  echo "gen-trust-roots: wrote $out (key: $key)"
done
