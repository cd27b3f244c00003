package main

// A minimal tunnel client, the reference that bench/ measures ours against:
//
//	yamux-peer tunnel EDGE_ADDR TOKEN tcp|http LOCAL_TARGET
//
// Dials the Edge (TLS 1.3, not verified: loopback test peer), opens the
// control stream, sends a ClientHello with one tunnel request and reads the
// reply; on a ServerHello it prints "endpoint TUNNEL_ID PUBLIC_URL" per
// endpoint and then "connected". Then, for every stream the Edge opens: read
// the stream header frame, dial LOCAL_TARGET, copy both ways (one goroutine
// per direction, io.Copy, half-close passed on). Nothing more: no heartbeats,
// no policy, no reconnection; the process ends with the connection.

import (
	"bytes"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"

	"github.com/hashicorp/yamux"
)

const maxFrame = 65536

func tunnelMain(edge, token, protocol, target string) {
	proto, ok := map[string]uint64{"http": 0, "tcp": 1}[protocol]
	if !ok {
		fmt.Fprintln(os.Stderr, "yamux-peer tunnel: protocol must be tcp or http")
		os.Exit(2)
	}
	raw, err := net.Dial("tcp", edge)
	check(err)
	conf := quietConfig()
	// The default backlog (256) resets streams of a burst of visitors before
	// the accept loop gets to them; our client takes up to 1024 streams.
	conf.AcceptBacklog = 1024
	session, err := yamux.Client(tls.Client(raw, clientTLS()), conf)
	check(err)
	control, err := session.OpenStream()
	check(err)
	check(writeFrame(control, clientHello(token, proto, target)))
	reply, err := readFrame(control)
	check(err)
	check(printServerHello(reply))
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			return // the Edge ended the connection
		}
		go forward(stream, target)
	}
}

func forward(stream *yamux.Stream, target string) {
	defer stream.Close()
	header, err := readFrame(stream)
	if err != nil || len(header) == 0 || header[0] != 0 { // only TcpStream headers
		return
	}
	local, err := net.Dial("tcp", target)
	if err != nil {
		return
	}
	defer local.Close()
	done := make(chan struct{})
	go func() {
		io.Copy(local, stream)
		local.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(stream, local)
	stream.Close()
	<-done
}

// The records, in the Edge protocol's encoding: varints, length-prefixed
// strings, 0/1 option tags.

func putVarint(b *bytes.Buffer, v uint64) {
	var tmp [binary.MaxVarintLen64]byte
	b.Write(tmp[:binary.PutUvarint(tmp[:], v)])
}

func putString(b *bytes.Buffer, s string) {
	putVarint(b, uint64(len(s)))
	b.WriteString(s)
}

func clientHello(token string, protocol uint64, target string) []byte {
	var b bytes.Buffer
	putVarint(&b, 0) // ClientHello
	putString(&b, token)
	putString(&b, "0.1.0")
	putString(&b, "linux")
	putVarint(&b, 1) // one request
	b.WriteByte(0)   // tunnel_id: none
	putVarint(&b, protocol)
	putString(&b, target)
	b.Write([]byte{0, 0, 0}) // no subdomain, port or PIN
	return b.Bytes()
}

type decoder struct {
	r   *bytes.Reader
	err error
}

func (d *decoder) varint() uint64 {
	v, err := binary.ReadUvarint(d.r)
	if d.err == nil {
		d.err = err
	}
	return v
}

func (d *decoder) str() string {
	n := d.varint()
	if d.err != nil || n > uint64(d.r.Len()) {
		d.err = errors.New("truncated string")
		return ""
	}
	s := make([]byte, n)
	d.r.Read(s)
	return string(s)
}

func (d *decoder) byte() byte {
	c, err := d.r.ReadByte()
	if d.err == nil {
		d.err = err
	}
	return c
}

// printServerHello prints the endpoints of a ServerHello, or fails with a rejection.
func printServerHello(payload []byte) error {
	d := &decoder{r: bytes.NewReader(payload)}
	switch kind := d.varint(); kind {
	case 3:
	case 4:
		code := d.varint()
		return fmt.Errorf("rejected (code %d): %s", code, d.str())
	default:
		return fmt.Errorf("unexpected control message %d", kind)
	}
	d.str() // session_id
	d.str() // edge_code
	for n := d.varint(); n > 0 && d.err == nil; n-- {
		id := d.str()
		d.varint() // protocol
		url := d.str()
		d.str() // public_host
		if d.byte() == 1 {
			d.varint() // public_port
		}
		d.str()    // local_target
		d.varint() // speed_limit_bps
		d.byte()   // is_free_tier
		d.str()    // auth_mode
		fmt.Printf("endpoint %s %s\n", id, url)
	}
	if d.err != nil {
		return d.err
	}
	fmt.Println("connected")
	return nil
}

func writeFrame(w io.Writer, payload []byte) error {
	frame := make([]byte, 4+len(payload))
	binary.BigEndian.PutUint32(frame, uint32(len(payload)))
	copy(frame[4:], payload)
	_, err := w.Write(frame)
	return err
}

func readFrame(r io.Reader) ([]byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > maxFrame {
		return nil, fmt.Errorf("frame length %d exceeds maximum %d", n, maxFrame)
	}
	payload := make([]byte, n)
	_, err := io.ReadFull(r, payload)
	return payload, err
}
