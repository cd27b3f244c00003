// yamux-peer: the independent Yamux implementation our interop tests talk to.
//
//	yamux-peer server 127.0.0.1:0 [tls]  listen, print "listening ADDR", serve one connection
//	yamux-peer client ADDR [tls]         connect and serve the connection
//	yamux-peer bench tcp|tls BYTES       Go against Go, for bench/ (see bench.go)
//	yamux-peer send tcp|tls BYTES        Go to Go in another process, for bench/
//	yamux-peer relay UPSTREAM CERT_OUT   an Edge in front of the dev Edge (see relay.go)
//	yamux-peer tunnel EDGE TOKEN tcp|http TARGET
//	                                     a minimal tunnel client, for bench/ (see client.go)
//
// With "tls" the connection is TLS 1.3 (a fresh self-signed certificate on the
// server side; the client does not verify).
//
// Either way it runs a command per stream the other side opens; the first line
// of the stream names the command (see handle). Throughput runs use "echo".
package main

import (
	"crypto/tls"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"

	"github.com/hashicorp/yamux"
)

var (
	session    *yamux.Session
	resetMu    sync.Mutex
	resetErr   = "none"
	holdAccept int32
)

func main() {
	if len(os.Args) == 4 && os.Args[1] == "bench" {
		benchMain(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) == 4 && os.Args[1] == "send" {
		sendMain(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) == 4 && os.Args[1] == "relay" {
		relayMain(os.Args[2], os.Args[3])
		return
	}
	if len(os.Args) == 6 && os.Args[1] == "tunnel" {
		tunnelMain(os.Args[2], os.Args[3], os.Args[4], os.Args[5])
		return
	}
	useTLS := len(os.Args) == 4 && os.Args[3] == "tls"
	if len(os.Args) != 3 && !useTLS {
		fmt.Fprintln(os.Stderr, "usage: yamux-peer server|client ADDR [tls]")
		os.Exit(2)
	}
	conf := quietConfig()
	conf.EnableKeepAlive = false
	var err error
	switch os.Args[1] {
	case "server":
		ln, lerr := net.Listen("tcp", os.Args[2])
		check(lerr)
		fmt.Printf("listening %s\n", ln.Addr())
		conn, aerr := ln.Accept()
		check(aerr)
		ln.Close()
		if useTLS {
			srv, _ := tlsConfigs()
			conn = tls.Server(conn, srv)
		}
		session, err = yamux.Server(conn, conf)
	case "client":
		conn, derr := net.Dial("tcp", os.Args[2])
		check(derr)
		if useTLS {
			_, cli := tlsConfigs()
			conn = tls.Client(conn, cli)
		}
		session, err = yamux.Client(conn, conf)
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
	check(err)
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			return // the other side ended the connection
		}
		if atomic.LoadInt32(&holdAccept) == 1 {
			// Accept no more: yamux queues its backlog, then resets new streams.
			<-session.CloseChan()
			return
		}
		go handle(stream)
	}
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux-peer:", err)
		os.Exit(1)
	}
}

// readLine reads one command line byte by byte, so no data after it is consumed.
func readLine(r io.Reader) (string, error) {
	var sb strings.Builder
	b := make([]byte, 1)
	for {
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		if b[0] == '\n' {
			return sb.String(), nil
		}
		sb.WriteByte(b[0])
	}
}

func handle(s *yamux.Stream) {
	line, err := readLine(s)
	if err != nil {
		// A stream reset before its command arrived still counts for "status".
		resetMu.Lock()
		resetErr = err.Error()
		resetMu.Unlock()
		s.Close()
		return
	}
	args := strings.Fields(line)
	if len(args) == 0 {
		s.Close()
		return
	}
	switch args[0] {
	case "echo": // copy everything back, FIN after the other side's FIN
		io.Copy(s, s)
	case "sink": // answer "<bytes> <checksum>" after the other side's FIN
		n, sum, err := drain(s)
		if err != nil {
			fmt.Fprintf(s, "fail %v\n", err)
		} else {
			fmt.Fprintf(s, "%d %d\n", n, sum)
		}
	case "source": // source N SEED: send the pattern, then FIN
		n, _ := strconv.Atoi(arg(args, 1))
		seed, _ := strconv.Atoi(arg(args, 2))
		s.Write(pattern(n, uint32(seed)))
	case "open": // open N SIZE: open N streams to the other side and check its echo
		n, _ := strconv.Atoi(arg(args, 1))
		size, _ := strconv.Atoi(arg(args, 2))
		fmt.Fprintln(s, openMany(n, size))
	case "discard": // like sink without the checksum, for throughput
		n, err := io.Copy(ioutil.Discard, s)
		if err != nil {
			fmt.Fprintf(s, "fail %v\n", err)
		} else {
			fmt.Fprintf(s, "%d\n", n)
		}
	case "hold-accept": // stop accepting streams after the next one
		atomic.StoreInt32(&holdAccept, 1)
		fmt.Fprintln(s, "ok")
	case "ping":
		if _, err := session.Ping(); err != nil {
			fmt.Fprintf(s, "fail %v\n", err)
		} else {
			fmt.Fprintln(s, "ok")
		}
	case "goaway":
		if err := session.GoAway(); err != nil {
			fmt.Fprintf(s, "fail %v\n", err)
		} else {
			fmt.Fprintln(s, "ok")
		}
	case "hold": // read until an error; remember it for "status"
		_, _, err := drain(s)
		resetMu.Lock()
		if err != nil {
			resetErr = err.Error()
		} else {
			resetErr = "eof"
		}
		resetMu.Unlock()
		return
	case "status":
		resetMu.Lock()
		fmt.Fprintln(s, resetErr)
		resetMu.Unlock()
	default:
		fmt.Fprintf(s, "fail unknown command %q\n", args[0])
	}
	s.Close()
}

func arg(args []string, i int) string {
	if i < len(args) {
		return args[i]
	}
	return "0"
}

func drain(r io.Reader) (int, uint64, error) {
	sum := uint64(14695981039346656037)
	total := 0
	buf := make([]byte, 64*1024)
	for {
		n, err := r.Read(buf)
		for _, b := range buf[:n] {
			sum = (sum ^ uint64(b)) * 1099511628211
		}
		total += n
		if err == io.EOF {
			return total, sum, nil
		}
		if err != nil {
			return total, sum, err
		}
	}
}

// pattern matches the tests' generator: xorshift32 from seed*2654435761+1.
func pattern(n int, seed uint32) []byte {
	out := make([]byte, n)
	x := seed*2654435761 + 1
	for i := range out {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		out[i] = byte(x)
	}
	return out
}

func openMany(n, size int) string {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			errs <- echoRoundTrip(pattern(size, uint32(i+1)))
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			return "fail " + err.Error()
		}
	}
	return "ok"
}

// echoRoundTrip sends data on a new stream, half-closes, and expects it back.
func echoRoundTrip(data []byte) error {
	s, err := session.OpenStream()
	if err != nil {
		return err
	}
	defer s.Close()
	go func() {
		s.Write(data)
		s.Close()
	}()
	got, err := ioutil.ReadAll(s)
	if err != nil {
		return err
	}
	if string(got) != string(data) {
		return fmt.Errorf("echo mismatch: sent %d bytes, got %d", len(data), len(got))
	}
	return nil
}
