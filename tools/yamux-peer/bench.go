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
	conf := yamux.DefaultConfig()
	conf.LogOutput = ioutil.Discard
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
	buf := make([]byte, 256*1024)
	start := time.Now()
	for sent := 0; sent < total; sent += len(buf) {
		_, err := st.Write(buf)
		check(err)
	}
	st.Close()
	end := <-done
	fmt.Printf("MB/s %.1f%s\n", float64(total)/1e6/end.Sub(start).Seconds(), suite)
}

func tlsConfigs() (*tls.Config, *tls.Config) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	check(err)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), DNSNames: []string{"localhost"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	check(err)
	cert := tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
	srv := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	cli := &tls.Config{InsecureSkipVerify: true, MinVersion: tls.VersionTLS13, MaxVersion: tls.VersionTLS13}
	return srv, cli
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
		_, cli := tlsConfigs()
		c = tls.Client(c, cli)
	}
	conf := yamux.DefaultConfig()
	conf.LogOutput = ioutil.Discard
	s, err := yamux.Client(c, conf)
	check(err)
	st, err := s.OpenStream()
	check(err)
	_, err = st.Write([]byte("discard\n"))
	check(err)
	buf := make([]byte, 256*1024)
	start := time.Now()
	for sent := 0; sent < total; sent += len(buf) {
		_, err := st.Write(buf)
		check(err)
	}
	st.Close()
	_, err = bufio.NewReader(st).ReadString('\n') // the answer comes after the peer has read everything
	check(err)
	fmt.Printf("MB/s %.1f\n", float64(total)/1e6/time.Since(start).Seconds())
}
