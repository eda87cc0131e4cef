#!/bin/bash
# Instruction counts (callgrind) and wall time of bench.php per configuration.
# Run inside the build environment from the worktree root.
set -u
cd "$(dirname "$0")"
VG="env VALGRIND_LIB=$PWD/../.vg/lib $PWD/../.vg/valgrind.bin --tool=callgrind --callgrind-out-file=/dev/null"
V=${V:-84}
if [ "$V" = 82 ]; then P84=(/opt/php8.2-zts/bin/php -n); else P84=(php8.4 -n); fi
EXT84="-d extension=$PWD/../build/$V/proto.so"
OPC="-d zend_extension=opcache -d opcache.enable_cli=1"
N=${N:-100000}
TN=${TN:-2000000}
configs=(
  "no module|"
  "module, nothing named|$EXT84"
  "module + fcall observer, nothing named|$EXT84 -d proto.observer=1"
  "module + user opcode handlers, nothing named|$EXT84 -d proto.user_opcodes=1"
  "module, always NO_BUILTINS + no frameless|$EXT84 -d proto.always_no_builtins=1"
  "module, is_null named (NO_BUILTINS policy)|$EXT84|is_null"
  "module, is_null named (spread rewrite)|$EXT84 -d proto.special_route=1|is_null"
  "module, dechex named (frameless trampoline)|$EXT84|dechex"
  "module, dechex named (frameless via observer)|$EXT84 -d proto.observer=1 -d proto.flf_route=1|dechex"
  "module, str_contains named (hooked calls in loop)|$EXT84|str_contains"
  "module, str_contains named, via observer|$EXT84 -d proto.observer=1 -d proto.flf_route=1|str_contains"
)
for opc in "" "$OPC"; do
  echo "### PHP $V ${opc:+with OPcache}${opc:-without OPcache}: N=$N (callgrind), TN=$TN (wall, median of 5)"
  echo "| configuration | instructions per iteration | ns per iteration |"
  echo "|---|---|---|"
  for c in "${configs[@]}"; do
    IFS='|' read -r label args name <<<"$c"
    i0=$($VG "${P84[@]}" $opc $args bench.php 0 "$name" 2>&1 | awk '/Collected/ {print $4}')
    i1=$($VG "${P84[@]}" $opc $args bench.php $N "$name" 2>&1 | awk '/Collected/ {print $4}')
    per=$(( (i1 - i0) / N ))
    ts=()
    for k in 1 2 3 4 5; do
      ts+=($("${P84[@]}" $opc $args bench.php $TN "$name" 2>&1 | sed -n 's/.*ns_per_iter=\([0-9.]*\).*/\1/p'))
    done
    med=$(printf '%s\n' "${ts[@]}" | sort -n | sed -n 3p)
    echo "| $label | $per | $med |"
  done
done
