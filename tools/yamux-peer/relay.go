package main

// An Edge in front of an Edge, so the client's Yamux connection is served by
// this independent implementation while the dev Edge keeps its tunnel logic:
//
//	yamux-peer relay UPSTREAM CERT_OUT
//
// Listens on 127.0.0.1:0 (TLS 1.3, a fresh certificate for localhost and
// 127.0.0.1 written to CERT_OUT as PEM), prints "listening ADDR", and for each
// client connection dials UPSTREAM (TLS, not verified: loopback test peer) as a
// Yamux client. Every stream either side opens is opened on the other side in
// the same order and the bytes are copied both ways, half-close included. When
// either connection ends, the other is closed.

import (
	"crypto/tls"
	"encoding/pem"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"

	"github.com/hashicorp/yamux"
)

func relayMain(upstream, certOut string) {
	srvConf := relayServerTLS(certOut)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	check(err)
	fmt.Printf("listening %s\n", ln.Addr())
	for {
		conn, err := ln.Accept()
		check(err)
		go relayConnection(tls.Server(conn, srvConf), upstream)
	}
}

func relayServerTLS(certOut string) *tls.Config {
	cert, der := localCertificate()
	check(ioutil.WriteFile(certOut, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o644))
	return serverTLS(cert)
}

func relayConnection(down net.Conn, upstream string) {
	conf := quietConfig()
	downSession, err := yamux.Server(down, conf)
	if err != nil {
		down.Close()
		return
	}
	defer downSession.Close()
	raw, err := net.Dial("tcp", upstream)
	if err != nil {
		fmt.Fprintln(os.Stderr, "relay: upstream:", err)
		return
	}
	upSession, err := yamux.Client(tls.Client(raw, clientTLS()), conf)
	if err != nil {
		raw.Close()
		return
	}
	defer upSession.Close()
	go relayStreams(downSession, upSession)
	go relayStreams(upSession, downSession)
	select {
	case <-downSession.CloseChan():
	case <-upSession.CloseChan():
	}
}

// relayStreams opens on `to` every stream `from` accepts, one at a time so the
// order (the control stream first) is kept.
func relayStreams(from, to *yamux.Session) {
	defer from.Close()
	defer to.Close()
	for {
		in, err := from.AcceptStream()
		if err != nil {
			return
		}
		out, err := to.OpenStream()
		if err != nil {
			in.Close()
			return
		}
		go relayCopy(in, out)
		go relayCopy(out, in)
	}
}

// relayCopy passes the FIN on. This Yamux has no reset, so an error ends the
// other side with a FIN as well.
func relayCopy(dst, src *yamux.Stream) {
	io.Copy(dst, src)
	dst.Close()
}
