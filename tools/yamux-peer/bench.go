package main

// Go-against-Go reference for bench/: one stream, one direction, over loopback.
//
//	yamux-peer bench tcp|tls BYTES   prints "MB/s <value>", then the TLS cipher suite
//	yamux-peer send tcp|tls BYTES    the same, to a receiver in a process of its own
//	                                 (a "server" peer's "discard"), as our sender meets it

import (
	"bufio"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"io/ioutil"
	"math/big"
	"net"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
)

func benchMain(kind, size string) {
	total, err := strconv.Atoi(size)
	check(err)
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	check(err)
	var srvConf, cliConf *tls.Config
	if kind == "tls" {
		srvConf, cliConf = tlsConfigs()
	}
	conf := quietConfig()
	done := make(chan time.Time)
	go func() {
		c, err := ln.Accept()
		check(err)
		if srvConf != nil {
			c = tls.Server(c, srvConf)
		}
		s, err := yamux.Server(c, conf)
		check(err)
		st, err := s.AcceptStream()
		check(err)
		io.Copy(ioutil.Discard, st)
		done <- time.Now()
	}()
	c, err := net.Dial("tcp", ln.Addr().String())
	check(err)
	suite := ""
	if cliConf != nil {
		tc := tls.Client(c, cliConf)
		check(tc.Handshake())
		suite = " " + tls.CipherSuiteName(tc.ConnectionState().CipherSuite)
		c = tc
	}
	s, err := yamux.Client(c, conf)
	check(err)
	st, err := s.OpenStream()
	check(err)
	start := sendBytes(st, total)
	end := <-done
	fmt.Printf("MB/s %.1f%s\n", float64(total)/1e6/end.Sub(start).Seconds(), suite)
}

// quietConfig is Yamux's default configuration without its log output.
func quietConfig() *yamux.Config {
	conf := yamux.DefaultConfig()
	conf.LogOutput = ioutil.Discard
	return conf
}

// localCertificate is a fresh self-signed certificate for localhost and
// 127.0.0.1, and its DER bytes.
func localCertificate() (tls.Certificate, []byte) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	check(err)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), DNSNames: []string{"localhost"},
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")},
		NotBefore:   time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	check(err)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, der
}

func serverTLS(cert tls.Certificate) *tls.Config {
	return &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
}

// clientTLS does not verify: every peer here is a throwaway one on loopback.
func clientTLS() *tls.Config {
	return &tls.Config{InsecureSkipVerify: true, MinVersion: tls.VersionTLS13, MaxVersion: tls.VersionTLS13}
}

func tlsConfigs() (*tls.Config, *tls.Config) {
	cert, _ := localCertificate()
	return serverTLS(cert), clientTLS()
}

// sendBytes writes `total` bytes in 256 KiB pieces, then half-closes; it
// returns when the writing started.
func sendBytes(st *yamux.Stream, total int) time.Time {
	buf := make([]byte, 256*1024)
	start := time.Now()
	for sent := 0; sent < total; sent += len(buf) {
		_, err := st.Write(buf)
		check(err)
	}
	st.Close()
	return start
}

func sendMain(kind, size string) {
	total, err := strconv.Atoi(size)
	check(err)
	args := []string{"server", "127.0.0.1:0"}
	if kind == "tls" {
		args = append(args, "tls")
	}
	peer := exec.Command(os.Args[0], args...)
	out, err := peer.StdoutPipe()
	check(err)
	check(peer.Start())
	defer peer.Wait()
	defer peer.Process.Kill()
	line, err := bufio.NewReader(out).ReadString('\n')
	check(err)
	c, err := net.Dial("tcp", strings.TrimSpace(strings.TrimPrefix(line, "listening ")))
	check(err)
	if kind == "tls" {
		c = tls.Client(c, clientTLS())
	}
	s, err := yamux.Client(c, quietConfig())
	check(err)
	st, err := s.OpenStream()
	check(err)
	_, err = st.Write([]byte("discard\n"))
	check(err)
	start := sendBytes(st, total)
	_, err = bufio.NewReader(st).ReadString('\n') // the answer comes after the peer has read everything
	check(err)
	fmt.Printf("MB/s %.1f\n", float64(total)/1e6/time.Since(start).Seconds())
}
