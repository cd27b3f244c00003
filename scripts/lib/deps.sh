# Shared by the scripts that build libraries from Debian's own source packages
# into a cache outside the clone (scripts/windows-deps, scripts/linux-deps).
# The caller sets DEPS_NAME (its log prefix) before sourcing this file.

CACHE_ROOT=${ORVANTIS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvantis}
JOBS=$(nproc)

log() { echo "$DEPS_NAME: $*" >&2; }

ensure_deb_src() {
  local list=/etc/apt/sources.list.d/orvantis-deb-src.sources
  if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
    [ -f /etc/apt/sources.list.d/debian.sources ] || { log "no deb-src source to mirror"; exit 1; }
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list"
    apt-get update -q >&2
  fi
}

# fetch_sources DIR PACKAGE...: downloads the upstream tarballs into DIR. The
# security update's .dsc can be missing from the mirror while its upstream
# tarball is there, which is enough.
fetch_sources() {
  local dir=$1 p
  shift
  (cd "$dir" && apt-get source --download-only "$@" >&2 2>&1 || true)
  for p in "$@"; do ls "$dir/${p}"_*.orig.tar.gz >/dev/null; done
}

# unpack DIR PACKAGE: extracts PACKAGE's upstream tarball in DIR and prints the
# folder it made.
unpack() {
  tar -C "$1" -xzf "$1/$2"_*.orig.tar.gz
  find "$1" -maxdepth 1 -type d -name "$2-*"
}

# source_name DIR PACKAGE: "curl_7.88.1" and the like, for cache keys.
source_name() { basename "$1/$2"_*.orig.tar.gz .orig.tar.gz; }

# libcurl as the program uses it (its CMake build): HTTP(S) with OpenSSL and
# zlib, nothing else.
CURL_HTTP_ONLY=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_USE_OPENSSL=ON
  -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
  -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_GOPHER=ON
  -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON
  -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_NTLM=ON
)

# build_curl_cmake SRC PREFIX CMAKE_ARG...: that libcurl, built and installed
# into PREFIX with curl's CMake build, whose configure step takes half the time
# of curl's configure script (which runs one check at a time).
build_curl_cmake() {
  local src=$1 prefix=$2
  shift 2
  (cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "${CURL_HTTP_ONLY[@]}" "$@" >/dev/null &&
    cmake --build "$src/build" >/dev/null && cmake --install "$src/build" >/dev/null) >&2
}
