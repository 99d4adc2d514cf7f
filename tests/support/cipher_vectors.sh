#!/bin/sh
# Computes known answers of the column cipher with the openssl command line
# alone, independently of the code under test. The vectors in
# column_crypto_test.cpp were made with this script.
#
# cipher text = Base64(R(E1(R(E2(R(E3(plain)))))))
#   Ek: single DES, CBC, IV of eight zero bytes, PKCS #5 padding, under key k
#   R:  reversal of the byte order
#   key k: the first 8 bytes of MD5 of part k of the key material, which is
#          split into n/3, n/3 and n - 2(n/3) bytes (integer division)
#
# Usage:
#   cipher_vectors.sh MATERIAL_HEX PLAIN_HEX   one vector
#   cipher_vectors.sh utf16 TEXT               the UTF-16LE bytes of TEXT and
#                                              its terminating zero, in hex
#   cipher_vectors.sh                          the vectors of the test
set -eu

hex_to_bin() { xxd -r -p; }
bin_to_hex() { xxd -p | tr -d '\n'; }
reverse_hex() { fold -w2 | tac | tr -d '\n'; }

# key_of HEX: the DES key derived from the material part HEX (may be empty).
key_of() {
  printf '%s' "$1" | hex_to_bin | openssl dgst -md5 -binary | bin_to_hex | cut -c1-16
}

# pass KEY HEX: one encryption pass followed by the reversal.
pass() {
  printf '%s' "$2" | hex_to_bin |
    openssl enc -des-cbc -provider legacy -provider default -K "$1" -iv 0000000000000000 |
    bin_to_hex | reverse_hex
}

# vector MATERIAL_HEX PLAIN_HEX
vector() {
  material=$1
  n=$((${#material} / 2))
  t=$((n / 3))
  part1=$(awk -v s="$material" -v t="$t" 'BEGIN { print substr(s, 1, 2 * t) }')
  part2=$(awk -v s="$material" -v t="$t" 'BEGIN { print substr(s, 2 * t + 1, 2 * t) }')
  part3=$(awk -v s="$material" -v t="$t" 'BEGIN { print substr(s, 4 * t + 1) }')
  x=$(pass "$(key_of "$part3")" "$2")
  x=$(pass "$(key_of "$part2")" "$x")
  x=$(pass "$(key_of "$part1")" "$x")
  printf '%s' "$x" | hex_to_bin | base64 -w0
  echo
}

utf16() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | bin_to_hex; echo 0000; }

if [ $# -eq 2 ] && [ "$1" = utf16 ]; then utf16 "$2" | tr -d '\n'; echo; exit 0; fi
if [ $# -eq 2 ]; then vector "$1" "$2"; exit 0; fi

show() { printf '%-34s %s\n' "$1" "$(vector "$2" "$3")"; }
text() { utf16 "$1" | tr -d '\n'; }

# Built-in material 7E 00: keys 1 and 2 from MD5 of no data, key 3 from 7E 00.
show "int 0" 7e00 00000000
show "int 1" 7e00 01000000
show "int -1" 7e00 ffffffff
show "int 0x12345678" 7e00 78563412
show "short 5" 7e00 0500
show "short -2" 7e00 feff
show "byte 1" 7e00 01
show "double 0.0" 7e00 0000000000000000
show "double 1.5" 7e00 000000000000f83f
show "text abc" 7e00 "$(text abc)"
show "text example.com" 7e00 "$(text example.com)"
show "text Привет, мир" 7e00 "$(text 'Привет, мир')"
show "text a.b.c" 7e00 "$(text a.b.c)"
show "text b.c" 7e00 "$(text b.c)"
show "text c" 7e00 "$(text c)"

# Five bytes of material: parts of 1, 1 and 3 bytes.
show "int 0, material 0102030405" 0102030405 00000000

# Re-keying: the administrator material (the reversed key blob) encrypts
# the password; the password's UTF-16 code units without the terminator
# are the material of the column keys.
admin=00112233445566778899aabbccddeeff
password=$(text Secret1)
show "Settings for Secret1" "$admin" "$password"
material=${password%0000}
show "int 1, password Secret1" "$material" 01000000
show "text example.com, password Secret1" "$material" "$(text example.com)"
