#!/bin/bash
# Builds the module the way PHP users do (phpize, configure, make, make
# install), from a copy of the sources in a temporary folder, then loads it
# and checks what it exports and how its files were compiled. The checkout
# is only read: phpize and configure write into the folder they run in.
#
#   check_phpize.sh SOURCE_DIR PHPIZE PHP_CONFIG CMAKE NM [CMAKE_BUILD_DIR]
#
# CMAKE_BUILD_DIR, when inside SOURCE_DIR, is left out of the copy.
set -euo pipefail
src=$1 phpize=$2 php_config=$3 cmake=$4 nm=$5 skip=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-phpize.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "== $*" >>"$log"
    "$@" >>"$log" 2>&1 || { tail -n 80 "$log" >&2; fail "$* (log above)"; }
}

# The copy: the sources as a release archive or PIE's download holds them,
# without version control, CMake's builds or Python's caches.
excludes=(--exclude=./.git --exclude=__pycache__ --exclude='*.pyc')
case "$skip" in
    "$src"/?*) excludes+=(--exclude="./${skip#"$src"/}") ;;
esac
mkdir "$work/src"
tar -C "$src" "${excludes[@]}" -cf - . | tar -C "$work/src" -xf -

cd "$work/src"
step "$phpize"
step ./configure --enable-velkorprotect --with-php-config="$php_config"
step make
step make install INSTALL_ROOT="$work/root"

so=$work/root$("$php_config" --extension-dir)/velkorprotect.so
[ -f "$so" ] || fail "make install left no $so"
cmp -s "$so" modules/velkorprotect.so || fail "the installed module is not the one built"

# Every listed file and cJSON compiled once, with the CMake build's flags.
listed=$(sed -n -e 's/^logic  *//p' -e 's/^glue  *//p' cmake/sources.txt)
[ -n "$listed" ] || fail "cmake/sources.txt lists nothing"
compiles=$(grep -e '--mode=compile' "$log")
cxx_flags=(-std=c++20 -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -DCOMPILE_DL_VELKORPROTECT=1 -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1
    "-I$work/src/src" "-I$work/src/third_party" -Wall -Wextra)
count=0
for file in $listed; do
    lines=$(grep -F -e " $work/src/$file " <<<"$compiles" || true)
    [ "$(grep -c . <<<"$lines")" = 1 ] || fail "$file: compiled $(grep -c . <<<"$lines") times, not once"
    for flag in "${cxx_flags[@]}"; do
        grep -q -F -e " $flag " <<<"$lines" || fail "$file: compiled without $flag: $lines"
    done
    [ -f "${file%.cpp}.lo" ] || fail "$file: no object"
    count=$((count + 1))
done
total=$(grep -c . <<<"$compiles")
[ "$total" = $((count + 1)) ] || fail "$total files compiled, expected the $count listed and cJSON"
cjson=$(grep -F -e " $work/src/third_party/cjson/cJSON.c " <<<"$compiles") || fail "cJSON not compiled"
grep -q -e '--tag=CC' <<<"$cjson" || fail "cJSON not compiled as C: $cjson"
grep -q -F -e ' -fvisibility=hidden ' <<<"$cjson" || fail "cJSON compiled without hidden symbols: $cjson"
grep -q -F -e '-std=c++' <<<"$cjson" && fail "cJSON compiled with C++ flags: $cjson"
warnings=$(sed -n '/^== make$/,/^== make install/p' "$log" | grep -F -e ': warning:' || true)
[ -z "$warnings" ] || fail "the compiler warned (the CMake build treats warnings as errors): $warnings"
links=$(grep -e '--mode=link' "$log")
grep -q -F -e "-Wl,--version-script=$work/src/cmake/module-exports.map" <<<"$links" ||
    fail "linked without the export list: $links"

# Loads (every symbol bound at once, so a missing file shows) and says
# what it is.
version=$(sed -n 's/^#define VELKOR_VERSION "\(.*\)"$/\1/p' src/base/velkorprotect.h)
[ -n "$version" ] || fail "no VELKOR_VERSION in src/base/velkorprotect.h"
php=$("$php_config" --php-binary)
info=$(LD_BIND_NOW=1 "$php" -n -d extension="$so" --ri velkorprotect 2>&1) ||
    fail "$php --ri velkorprotect failed: $info"
grep -q -E -e '^(PHP )?(Warning|Fatal error|Notice|Deprecated)' <<<"$info" && fail "loading it warned: $info"
grep -q -x -F "velkorprotect => enabled" <<<"$info" || fail "no 'velkorprotect => enabled': $info"
grep -q -x -F "Version => $version" <<<"$info" || fail "no 'Version => $version': $info"

"$cmake" -DNM="$nm" -DMODULE="$so" -P "$src/tests/check_symbols.cmake" ||
    fail "exports of the phpize build"
echo "phpize build of $version for $("$php_config" --version): $count listed files and cJSON," \
    "loads, exports get_module only"
