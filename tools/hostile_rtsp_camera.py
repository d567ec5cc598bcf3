#!/usr/bin/python3
"""A hostile RTSP(S) camera for robustness tests: a small RTSP server of its own that answers
OPTIONS, DESCRIBE, SETUP and PLAY with RTP interleaved on the connection (basic authentication,
user "bblp"), sends a real H.264 stream (GStreamer: videotestsrc, openh264enc, rtph264pay) and
then misbehaves as the variant says:

  ssrc     the stream's SSRC changes every --every packets (5), its sequence numbers start over
  garbage  --good packets (60) of the real stream, then interleaved frames of random length and
           content on every channel, then bytes that are no interleaved frame at all
  endless  replies that never end, one way per connection in turn: headers that go on for ever,
           a Content-Length of 2 GB, a reply trickled out a byte a second
  mute     answers up to and with PLAY, then sends nothing and answers nothing (the connection
           stays open)

  hostile_rtsp_camera.py --address 127.0.0.80 --port 322 --code 12345678 --variant ssrc
                         [--cert cert.pem --key key.pem] [--every 5] [--good 60]

Prints "ready" once listening, "request <METHOD>" for each request, "playing" once PLAY was
answered and "closed" when a connection ends. Path: /streaming/live/1.
"""
import argparse
import os
import queue
import random
import signal
import ssl
import struct
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

from camera_peer import add_arguments, answer, basic_authorization, listen, read_request, say  # noqa: E402

ARGS = None
CONNECTIONS = 0
CONN_LOCK = threading.Lock()
SUBSCRIBERS = []
SUB_LOCK = threading.Lock()


def start_encoder():
    """One live H.264 RTP stream; every connection that plays gets a copy of its packets."""
    Gst.init(None)
    pipe = Gst.parse_launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! "
        "openh264enc gop-size=15 complexity=low ! h264parse config-interval=-1 ! "
        "rtph264pay pt=96 mtu=1400 config-interval=-1 ! appsink name=out emit-signals=true sync=false")

    def on_sample(sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        data = buf.extract_dup(0, buf.get_size())
        with SUB_LOCK:
            for q in SUBSCRIBERS:
                if q.qsize() < 2000:
                    q.put(data)
        return Gst.FlowReturn.OK

    pipe.get_by_name("out").connect("new-sample", on_sample)
    pipe.set_state(Gst.State.PLAYING)
    return pipe


SDP = ("v=0\r\no=- 1 1 IN IP4 {host}\r\ns=camera\r\nc=IN IP4 {host}\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1\r\na=control:stream=0\r\n")


def frame(channel, data):
    return b"$" + bytes([channel]) + struct.pack(">H", len(data)) + data


def endless_reply(conn, cseq, way):
    if way == 0:  # headers for ever
        conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq).encode())
        n = 0
        while True:
            conn.sendall(("X-Filler-%d: %s\r\n" % (n, "a" * 200)).encode())
            n += 1
            time.sleep(0.001)
    elif way == 1:  # a body of 2 GB announced
        conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: application/sdp\r\n"
                      "Content-Length: 2000000000\r\n\r\n" % cseq).encode())
        while True:
            conn.sendall(b"v=0\r\n" * 100)
            time.sleep(0.01)
    else:  # a byte a second
        for c in ("RTSP/1.0 200 OK\r\nCSeq: %s\r\n" % cseq).encode():
            conn.sendall(bytes([c]))
            time.sleep(1)
        while True:
            conn.sendall(b"X")
            time.sleep(1)


def stream(conn, variant):
    q = queue.Queue()
    with SUB_LOCK:
        SUBSCRIBERS.append(q)
    try:
        sent = 0
        ssrc = random.getrandbits(32)
        seq = random.getrandbits(16)
        while True:
            pkt = bytearray(q.get())
            if variant == "ssrc":
                if sent % ARGS.every == 0:
                    ssrc = random.getrandbits(32)
                    seq = random.getrandbits(16)
                struct.pack_into(">H", pkt, 2, seq)
                struct.pack_into(">I", pkt, 8, ssrc)
                seq = (seq + 1) & 0xffff
                conn.sendall(frame(0, bytes(pkt)))
            elif variant == "garbage" and sent >= ARGS.good:
                for _ in range(200):
                    n = random.randrange(0, 65536)
                    conn.sendall(frame(random.randrange(0, 256), os.urandom(n)))
                say("garbage frames sent")
                # A header whose length runs past what follows, then no frame at all.
                conn.sendall(b"$\x00\xff\xff" + os.urandom(100))
                while True:
                    conn.sendall(bytes(random.randrange(0x80, 0x100) for _ in range(4096)))
                    time.sleep(0.01)
            else:
                conn.sendall(frame(0, bytes(pkt)))
            sent += 1
    finally:
        with SUB_LOCK:
            SUBSCRIBERS.remove(q)


def client(conn, number):
    want = basic_authorization(ARGS.code)
    buf = b""
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                return
            method, _, headers = req
            say("request", method)
            if ARGS.variant == "endless" and method == "DESCRIBE" and headers.get("authorization") == want:
                endless_reply(conn, headers.get("cseq", "0"), number % 3)
            ok = answer(conn, req, want, SDP.format(host=ARGS.address), "7a1b2c3d",
                        "RTP/AVP/TCP;unicast;interleaved=0-1")
            if method == "PLAY" and ok:
                say("playing")
                if ARGS.variant == "mute":
                    while conn.recv(4096):
                        pass
                    return
                stream(conn, ARGS.variant)
                return
            if method == "TEARDOWN":
                return
    except (OSError, ValueError, IndexError):
        pass
    finally:
        say("closed")
        try:
            conn.close()
        except OSError:
            pass


def main():
    global ARGS, CONNECTIONS
    ap = argparse.ArgumentParser()
    add_arguments(ap, 322)
    ap.add_argument("--variant", required=True, choices=["ssrc", "garbage", "endless", "mute"])
    ap.add_argument("--every", type=int, default=5)
    ap.add_argument("--good", type=int, default=60)
    ARGS = ap.parse_args()
    start_encoder()
    lsock, tls = listen(ARGS, 16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    say("ready")
    while True:
        conn, _ = lsock.accept()
        if tls:
            try:
                conn.settimeout(10)
                conn = tls.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        with CONN_LOCK:
            number = CONNECTIONS
            CONNECTIONS += 1
        threading.Thread(target=client, args=(conn, number), daemon=True).start()


if __name__ == "__main__":
    main()
