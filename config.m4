dnl The phpize build of the module:
dnl
dnl   phpize && ./configure --enable-velkorprotect && make && make install
dnl
dnl It compiles the files that cmake/sources.txt lists (the list the CMake
dnl build reads) with the CMake build's flags: C++20 without exceptions or
dnl RTTI, hidden symbols, the module's own cJSON compiled as C with hidden
dnl symbols, and cmake/module-exports.map, so that the module exports
dnl get_module alone. phpize and configure write into the folder they run
dnl in: build from a copy of the sources, not from a development checkout
dnl (README.md, "Installing").

PHP_ARG_ENABLE([velkorprotect],
  [whether to enable velkorprotect],
  [AS_HELP_STRING([--enable-velkorprotect],
    [Enable velkorprotect, the runtime protection module])],
  [no])

if test "$PHP_VELKORPROTECT" != "no"; then
  dnl The export list and the module's own symbols only make sense for a
  dnl module the engine loads; phpize builds are always shared.
  AS_VAR_IF([ext_shared], [yes],,
    [AC_MSG_ERROR([velkorprotect builds only as a shared module (phpize, or --enable-velkorprotect=shared)])])

  PHP_REQUIRE_CXX
  PHP_CXX_COMPILE_STDCXX([20], [mandatory], [VELKOR_STDCXX])

  velkor_srcdir=PHP_EXT_SRCDIR([velkorprotect])
  velkor_list=$velkor_srcdir/cmake/sources.txt
  velkor_exports=$velkor_srcdir/cmake/module-exports.map
  AC_MSG_CHECKING([for the module's sources])
  AS_IF([test -r "$velkor_list" && test -r "$velkor_exports"],,
    [AC_MSG_ERROR([$velkor_list or $velkor_exports is missing])])
  velkor_sources=$($SED -n -e 's/^logic  *//p' -e 's/^glue  *//p' "$velkor_list")
  velkor_count=$(echo $velkor_sources | wc -w)
  AS_IF([test "$velkor_count" -gt 0],,
    [AC_MSG_ERROR([$velkor_list lists no sources])])
  for velkor_source in $velkor_sources; do
    AS_IF([test -r "$velkor_srcdir/$velkor_source"],,
      [AC_MSG_ERROR([$velkor_list names $velkor_source, which is missing])])
  done
  AC_MSG_RESULT([$velkor_count files from cmake/sources.txt, and cJSON])

  dnl The CMake build's definitions and flags (cmake/Variants.cmake). PHP's
  dnl headers are system headers there, so that their macros, expanded in
  dnl the module's code, bring no warnings; the same here.
  INCLUDES=$(echo " $INCLUDES" | $SED -e 's/ -I/ -isystem /g')
  velkor_defines="-DCOMPILE_DL_VELKORPROTECT=1 -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1"
  velkor_includes="-I$velkor_srcdir/src -I$velkor_srcdir/third_party"
  velkor_warnings="-Wall -Wextra -Wno-missing-field-initializers"
  velkor_cxxflags="$VELKOR_STDCXX $velkor_warnings -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden"

  dnl Thread-local variables through TLS descriptors, where the compiler
  dnl offers them: cheaper than a __tls_get_addr() call per access.
  AC_LANG_PUSH([C++])
  velkor_saved_cxxflags=$CXXFLAGS
  CXXFLAGS="$CXXFLAGS -mtls-dialect=gnu2"
  AC_MSG_CHECKING([whether $CXX accepts -mtls-dialect=gnu2])
  AC_COMPILE_IFELSE([AC_LANG_PROGRAM([[thread_local int velkor_tls;]], [[return velkor_tls;]])],
    [AC_MSG_RESULT([yes]); velkor_cxxflags="$velkor_cxxflags -mtls-dialect=gnu2"],
    [AC_MSG_RESULT([no])])
  CXXFLAGS=$velkor_saved_cxxflags
  AC_LANG_POP([C++])

  dnl cJSON as C, with hidden symbols, then the module's C++ sources.
  PHP_NEW_EXTENSION([velkorprotect], [third_party/cjson/cJSON.c], [$ext_shared],,
    [-fvisibility=hidden], [cxx])
  PHP_ADD_SOURCES_X([$ext_dir], [$velkor_sources],
    [$velkor_includes $velkor_defines $velkor_cxxflags], [shared_objects_velkorprotect], [yes])
  for velkor_source in $velkor_sources; do
    PHP_ADD_BUILD_DIR([$ext_builddir/$(dirname $velkor_source)])
  done
  PHP_ADD_BUILD_DIR([$ext_builddir/third_party/cjson])

  dnl Only get_module leaves the module; a changed list relinks it.
  VELKORPROTECT_SHARED_LIBADD="-Wl,--version-script=$velkor_exports"
  VELKORPROTECT_SHARED_DEPENDENCIES=$velkor_exports
  PHP_SUBST([VELKORPROTECT_SHARED_LIBADD])
  PHP_SUBST([VELKORPROTECT_SHARED_DEPENDENCIES])
fi
