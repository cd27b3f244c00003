#!/bin/sh
# Builds the Go interop peer offline, in GOPATH mode, against Debian's copy of
# hashicorp/yamux with our one-line read fix. Without Go it does nothing (the
# interop tests then skip).
#   build.sh OUTPUT WORKDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
work=$2
yamux_src=/usr/share/gocode/src/github.com/hashicorp/yamux

if ! command -v go >/dev/null 2>&1; then
  echo "yamux-peer: go not found, not built"
  rm -f "$out"
  exit 0
fi

gopath="$work/gopath"
rm -rf "$gopath"
mkdir -p "$gopath/src/github.com/hashicorp" "$gopath/src/yamux-peer"
cp -R "$yamux_src" "$gopath/src/github.com/hashicorp/yamux"
chmod -R u+w "$gopath"
rm -f "$gopath/src/github.com/hashicorp/yamux/go.mod"
patch -s -d "$gopath/src/github.com/hashicorp/yamux" -p1 < "$here/half-close-read.patch"
cp "$here/main.go" "$here/bench.go" "$here/relay.go" "$here/client.go" "$gopath/src/yamux-peer/"

cd "$gopath/src/yamux-peer"
GO111MODULE=off GOPATH="$gopath" GOCACHE="$work/gocache" GOFLAGS= GOPROXY=off \
  go build -o "$out" .
