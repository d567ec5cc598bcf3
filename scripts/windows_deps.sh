#!/usr/bin/env bash
# Builds the Windows edition's libraries for MinGW-w64 from Debian's own source packages, at the
# versions the Linux build uses, into a prefix cached outside the build tree:
#   $TAVLO_MINGW_CACHE (default /var/cache/varnitel-tavlo-mingw)/<key>
# The key is a hash of those versions, the cross compiler's version and this file, so a new
# Debian update or a changed recipe makes a new prefix and an unchanged one is reused as it is.
# Sourced by scripts/windows.sh, which calls windowsDeps; prints the prefix as its last line.
set -euo pipefail
shopt -s inherit_errexit

# Linux -dev package whose source package (at the same version) is built for Windows.
WIN_DEP_PKGS=(
  zlib1g-dev libssl-dev libcurl4-openssl-dev libmosquitto-dev libre2-dev libpugixml-dev libzip-dev
  libturbojpeg0-dev libpng-dev libqrencode-dev libsimdjson-dev libgtest-dev
)
# Header-only, copied from the installed Debian packages.
WIN_HEADER_PKGS=(libboost1.81-dev nlohmann-json3-dev)

MINGW_HOST=x86_64-w64-mingw32
MINGW_CC=$MINGW_HOST-gcc-posix
MINGW_CXX=$MINGW_HOST-g++-posix
# Shared with other developers' builds: the lowest priority and two jobs at most.
NICE=(nice -n 19)
JOBS=${TAVLO_MINGW_JOBS:-2}

winLog() { echo "windows: $*" >&2; }

# "srcpkg=version" of each library, in the order above: the source of the Linux package as
# installed here when the archive still serves it, else the newest version it serves (the
# archive keeps only the latest updates). Downloads and unpacks each under $SRC on the way.
winDepVersions() {
  local p src ver v
  for p in "${WIN_DEP_PKGS[@]}" "${WIN_HEADER_PKGS[@]}"; do
    IFS=' ' read -r src ver < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$p" 2>/dev/null) || {
      winLog "$p is not installed (scripts/setup.sh installs it): its version is the one to build"
      return 1
    }
    if [[ $p == libboost1.81-dev || $p == nlohmann-json3-dev ]]; then
      echo "$src=$ver"
      continue
    fi
    local found=""
    for v in "$ver" $(apt-cache "${APT_OPTS[@]}" showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' |
      sort -u | sort -r -V); do
      if winFetch "$src" "$v"; then
        found=$v
        break
      fi
    done
    [[ -n $found ]] || { winLog "no source of $src can be fetched"; return 1; }
    [[ $found == "$ver" ]] || winLog "$src $ver (installed) is no longer served: building $found"
    echo "$src=$found"
  done
}

winSrcDir() { echo "$SRC/$1-${2//:/_}"; }

# Downloads and unpacks Debian's source package pkg at version ver (patches applied) under $SRC,
# once; false when the archive does not serve it.
winFetch() {
  local pkg=$1 ver=$2 dir
  dir=$(winSrcDir "$pkg" "$ver")
  [[ -f $dir/.unpacked ]] && return 0
  rm -rf "$dir" "$SRC/dl-$pkg"
  mkdir -p "$SRC/dl-$pkg"
  if (cd "$SRC/dl-$pkg" && apt-get "${APT_OPTS[@]}" source --download-only -qq "$pkg=$ver" >/dev/null 2>&1); then
    dpkg-source -x "$SRC/dl-$pkg"/*.dsc "$dir" >/dev/null 2>&1 || { rm -rf "$SRC/dl-$pkg" "$dir"; return 1; }
  else
    # Where the archive serves the upstream tarball of the package but not its Debian part, the
    # upstream source of that same version is built, and said so.
    local orig
    orig=$(ls "$SRC/dl-$pkg"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1)
    if [[ -z $orig ]] || ! ls "$SRC/dl-$pkg"/*.dsc >/dev/null 2>&1; then
      rm -rf "$SRC/dl-$pkg"
      return 1
    fi
    mkdir -p "$dir"
    tar -xf "$orig" -C "$dir" --strip-components=1 || { rm -rf "$SRC/dl-$pkg" "$dir"; return 1; }
    winLog "$pkg $ver: the archive serves no Debian part; building its upstream source without Debian's patches"
    touch "$dir/.upstream-only"
  fi
  rm -rf "$SRC/dl-$pkg"
  touch "$dir/.unpacked"
}

winDepKey() {
  { cat "$1"; $MINGW_CXX --version | head -1
    sed -n '/^# --- recipes/,/^# --- end of recipes/p' "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1; } |
    sha256sum | cut -c1-16
}

# A private apt configuration whose sources are the system's own archives as deb-src entries, so
# the system's apt setup is left as it is.
winAptInit() {
  local apt=$1
  mkdir -p "$apt/lists/partial" "$apt/sources.list.d" "$apt/cache/archives/partial"
  : >"$apt/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources.list"
  done
  rm -f "$apt"/sources.list.d/*.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
  APT_OPTS=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Get::Only-Source=true")
  if [[ -z $(find "$apt/updated" -mmin -1440 2>/dev/null) ]]; then
    winLog "reading the source package lists"
    apt-get "${APT_OPTS[@]}" update -qq >&2
    touch "$apt/updated"
  fi
}

# --- recipes: the key covers the text from here to the end marker ---

# A CMake library build: folder, then its own options.
winCmake() {
  local dir=$1 build=$2
  shift 2
  rm -rf "$build"
  "${NICE[@]}" cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DTAVLO_MINGW_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  "${NICE[@]}" cmake --build "$build" -j"$JOBS" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log" >&2; return 1; }
}

# Debian's zlib source leaves out upstream's win32 folder: the library's few files directly.
winBuildZlib() {
  local dir=$1 f
  (cd "$dir" && mkdir -p "$WORK/zlib" &&
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
      uncompr zutil; do "${NICE[@]}" $MINGW_CC -O2 -c $f.c -o "$WORK/zlib/$f.o" || exit 1; done &&
    $MINGW_HOST-ar rcs "$PREFIX/lib/libz.a" "$WORK"/zlib/*.o &&
    install -m644 zlib.h zconf.h "$PREFIX/include/") >"$WORK/zlib.log" 2>&1 || { tail -40 "$WORK/zlib.log" >&2; return 1; }
}

winBuildOpenssl() {
  local dir=$1
  (cd "$dir" && "${NICE[@]}" ./Configure mingw64 no-shared no-tests no-module no-dso no-engine \
      --cross-compile-prefix=$MINGW_HOST- --prefix="$PREFIX" --libdir=lib CC=gcc-posix CXX=g++-posix &&
    "${NICE[@]}" make -j"$JOBS" build_libs && make install_dev) >"$WORK/openssl.log" 2>&1 ||
    { tail -40 "$WORK/openssl.log" >&2; return 1; }
}

winBuildCurl() {
  local dir=$1
  winCmake "$dir" "$WORK/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DZLIB_ROOT="$PREFIX" \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_FALLBACK=OFF -DENABLE_UNICODE=OFF
}

winBuildMosquitto() {
  local dir=$1
  # Its Windows threading expects pthreads-win32 at C:\pthreads; MinGW's own winpthreads serves.
  sed -i -e 's|set (PTHREAD_LIBRARIES C:.*pthreadVC2.lib)|set (PTHREAD_LIBRARIES pthread)|' \
    -e 's|set (PTHREAD_INCLUDE_DIR C:.*include)|set (PTHREAD_INCLUDE_DIR "")|' "$dir/CMakeLists.txt"
  # Only the client library: no broker, clients, plugins or manuals.
  winCmake "$dir" "$WORK/mosquitto" -DWITH_STATIC_LIBRARIES=ON -DWITH_PIC=OFF -DWITH_BROKER=OFF \
    -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_CLIENTS=OFF \
    -DWITH_TLS=ON -DWITH_THREADING=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DWITH_SRV=OFF -DWITH_WEBSOCKETS=OFF
}

winBuildRe2() {
  local dir=$1
  # Debian's source leaves out the generated Unicode and Perl tables; its build makes them from
  # the unicode-data package (REBUILD_TABLES=1), and so does this one.
  (cd "$dir" &&
    perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py > re2/unicode_groups.cc) >"$WORK/re2-tables.log" 2>&1 ||
    { tail -20 "$WORK/re2-tables.log" >&2; return 1; }
  winCmake "$dir" "$WORK/re2" -DRE2_BUILD_TESTING=OFF
}
winBuildPugixml() { winCmake "$1" "$WORK/pugixml" -DPUGIXML_BUILD_TESTS=OFF; }
winBuildZip() {
  winCmake "$1" "$WORK/libzip" -DZLIB_ROOT="$PREFIX" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}
# Without NASM here, the SIMD paths are left out; the hub only scales small camera stills.
winBuildJpeg() {
  winCmake "$1" "$WORK/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_SIMD=OFF \
    -DWITH_JAVA=OFF
}
winBuildPng() {
  winCmake "$1" "$WORK/png" -DZLIB_ROOT="$PREFIX" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
}
winBuildQrencode() { winCmake "$1" "$WORK/qrencode" -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON; }
winBuildSimdjson() {
  winCmake "$1" "$WORK/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=OFF \
    -DSIMDJSON_BUILD_STATIC=ON
}
winBuildGtest() { winCmake "$1" "$WORK/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF; }

# --- end of recipes ---

# Builds (or finds) the prefix; its path is the last line printed. A build that was stopped goes
# on where it stopped: each library finished is marked in $PREFIX/.built.
windowsDeps() {
  local cacheRoot=${TAVLO_MINGW_CACHE:-/var/cache/varnitel-tavlo-mingw}
  command -v $MINGW_CXX >/dev/null || { winLog "$MINGW_CXX missing (scripts/setup.sh --windows)"; return 1; }
  winAptInit "$cacheRoot/apt"
  SRC=$cacheRoot/src
  mkdir -p "$SRC"
  local versions
  versions=$(mktemp)
  winDepVersions >"$versions"
  local key
  key=$(winDepKey "$versions")
  PREFIX=$cacheRoot/$key
  if [[ -f $PREFIX/.complete ]]; then
    echo "$PREFIX"
    return 0
  fi
  winLog "building the libraries into $PREFIX"
  local started=$SECONDS
  mkdir -p "$PREFIX/include" "$PREFIX/lib" "$PREFIX/.built"
  WORK=$cacheRoot/work-$key
  mkdir -p "$WORK"

  mv "$versions" "$WORK/versions.txt"
  local entry pkg
  while read -r entry; do
    pkg=${entry%%=*}
    [[ -f $PREFIX/.built/$pkg ]] && continue
    local t=$SECONDS dir
    case $pkg in
      boost1.81)
        # Header-only parts, as the installed Debian package ships them.
        cp -a /usr/include/boost "$PREFIX/include/"
        ;;
      nlohmann-json3) cp -a /usr/include/nlohmann "$PREFIX/include/" ;;
      googletest) winBuildGtest "$(winSrcDir "$pkg" "${entry#*=}")" ;;
      *)
        dir=$(winSrcDir "$pkg" "${entry#*=}")
        case $pkg in
          zlib) winBuildZlib "$dir" ;;
          openssl) winBuildOpenssl "$dir" ;;
          curl) winBuildCurl "$dir" ;;
          mosquitto) winBuildMosquitto "$dir" ;;
          re2) winBuildRe2 "$dir" ;;
          pugixml) winBuildPugixml "$dir" ;;
          libzip) winBuildZip "$dir" ;;
          libjpeg-turbo) winBuildJpeg "$dir" ;;
          libpng1.6) winBuildPng "$dir" ;;
          qrencode) winBuildQrencode "$dir" ;;
          simdjson) winBuildSimdjson "$dir" ;;
          *) winLog "no recipe for $pkg"; return 1 ;;
        esac
        ;;
    esac
    winLog "$entry: $((SECONDS - t)) s"
    echo "$((SECONDS - t))" >"$PREFIX/.built/$pkg"
  done <"$WORK/versions.txt"
  cp "$WORK/versions.txt" "$PREFIX/versions.txt"
  rm -rf "$WORK"
  touch "$PREFIX/.complete"
  winLog "libraries built in $((SECONDS - started)) s (all runs: $(($(cat "$PREFIX"/.built/* | paste -sd+))) s)"
  echo "$PREFIX"
}
