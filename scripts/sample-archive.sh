#!/usr/bin/env bash
# Writes a sample archive into a storage folder, as the back office would deliver it: a card
# blacklist (FA307.000001) and multi-language texts (FA790.20261201) in one ZIP archive, stored
# under the name the store reads, <fileId>.<versionId>.<adoptionDate>.<createDate>.<CRC-16>.dat.
# The service serves it from its next start on.
#
# Usage: scripts/sample-archive.sh [STORAGE-FOLDER]   (default: ./storage, the service's default)
set -euo pipefail
export LC_ALL=C # widths below count bytes
storage=${1:-./storage}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes the bytes given as hexadecimal pairs ("39 30 00 ...") to standard output.
bytes() { printf '%b' "$(printf '\\x%s' "$@")"; }
# Writes a text padded with blanks to the width.
text() { printf "%-${2}s" "$1"; }

# FA307 header: identifier 01020304, logic version 1, version 20261201123456, 20 reserved bytes;
# two 5-byte records: card 12345 blacklisted, card 123456789 not.
{
  bytes 01 02 03 04 01 20 26 12 01 12 34 56
  bytes $(printf '00 %.0s' $(seq 20))
  bytes 39 30 00 00 80 15 CD 5B 07 00
} >"$work/FA307.000001"

# FA790 header: message id, version, revision, apply date, two records, one reserved byte;
# each record: language, message code, message (UTF-8), one reserved byte.
{
  text FA790 5; text 1 1; text 0 1; text 20261201000000 14; bytes 00 02 00
  text EN 2; text MSG0000001 10; text "Insert your card" 100; bytes 00
  text DE 2; text MSG0000001 10; text "Karte einführen" 100; bytes 00
} >"$work/FA790.20261201"

touch -d '2026-12-01 12:00:00' "$work/FA307.000001" "$work/FA790.20261201"
(cd "$work" && zip -q -X sample.zip FA307.000001 FA790.20261201)

# CRC-16/CCITT-FALSE of the archive's whole content: polynomial 0x1021, initial value 0xFFFF.
crc=$((0xFFFF))
for byte in $(od -An -v -tu1 "$work/sample.zip"); do
  crc=$((crc ^ (byte << 8)))
  for _ in 1 2 3 4 5 6 7 8; do
    if ((crc & 0x8000)); then crc=$(((crc << 1) ^ 0x1021)); else crc=$((crc << 1)); fi
    crc=$((crc & 0xFFFF))
  done
done

mkdir -p "$storage"
name=$(printf 'FA307.20261201123456.20261202.20261130.%04X.dat' "$crc")
cp "$work/sample.zip" "$storage/$name"
echo "$storage/$name"
