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

# libcurl as the program uses it: HTTP(S) with OpenSSL and zlib, nothing else.
CURL_HTTP_ONLY=(
  --without-libpsl --disable-ldap --disable-ldaps
  --without-libssh2 --without-libidn2 --without-brotli --without-zstd --without-nghttp2
  --without-librtmp --disable-manual --disable-dict --disable-gopher --disable-imap
  --disable-pop3 --disable-rtsp --disable-smtp --disable-telnet --disable-tftp --disable-mqtt
  --disable-smb --disable-ntlm --disable-ntlm-wb
)
