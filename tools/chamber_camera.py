#!/usr/bin/python3
"""A Bambu Lab chamber camera for tests: a TLS server that checks the 80-byte login packet and
then sends JPEG pictures, each behind a 16-byte header whose first four bytes hold its length
(little-endian).

  chamber_camera.py --address 127.0.0.81 [--port 6000] --cert cert.pem --key key.pem --code CODE
                    [--variant frames|zero|oversize|max|silent|trickle] [--fps 5] [--size 320x240]
                    [--delay SECONDS] [--save-jpeg path]

Variants: "frames" (a picture every 1/fps s), "zero" (a header announcing 0 bytes), "oversize"
(a header announcing 4 MiB + 1), "max" (one picture of exactly 4 MiB: the JPEG padded at its
end, then silence), "silent" (accepts the login and sends nothing), "trickle" (each picture
late in two halves: the header after --delay s, the picture another --delay s later).
The code compared with the login packet is the first 32 bytes of --code.
Prints "ready", then per connection "login ok", "bad login <why>" or "closed".
"""
import argparse
import signal
import ssl
import struct
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

from camera_peer import add_arguments, listen, say  # noqa: E402

MAX_FRAME = 4 * 1024 * 1024


def make_jpeg(size):
    w, h = size.split("x")
    pipe = Gst.parse_launch(f"videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,width={w},height={h} ! "
                            "jpegenc ! appsink name=out")
    pipe.set_state(Gst.State.PLAYING)
    sample = pipe.get_by_name("out").emit("pull-sample")
    buf = sample.get_buffer()
    data = buf.extract_dup(0, buf.get_size())
    pipe.set_state(Gst.State.NULL)
    return data


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def header(length):
    return struct.pack("<I", length) + bytes(12)


def check_login(p, code):
    want = struct.pack("<II", 0x40, 0x3000) + bytes(8) + b"bblp".ljust(32, b"\0") + code[:32].ljust(32, b"\0")
    if p == want:
        return None
    if p[:8] != want[:8]:
        return "header"
    if p[16:48] != want[16:48]:
        return "user"
    return "code"


def serve(conn, args, jpeg):
    try:
        login = read_exactly(conn, 80)
        if login is None:
            say("closed before login")
            return
        why = check_login(login, args.code.encode())
        if why:
            say("bad login", why)
            return
        say("login ok")
        if args.variant == "zero":
            conn.sendall(header(0))
        elif args.variant == "oversize":
            conn.sendall(header(MAX_FRAME + 1) + jpeg)
        elif args.variant == "max":
            conn.sendall(header(MAX_FRAME) + jpeg + bytes(MAX_FRAME - len(jpeg)))
        elif args.variant == "frames":
            while True:
                conn.sendall(header(len(jpeg)) + jpeg)
                time.sleep(1 / args.fps)
        elif args.variant == "trickle":
            while True:
                time.sleep(args.delay)
                conn.sendall(header(len(jpeg)))
                say("header sent")
                time.sleep(args.delay)
                conn.sendall(jpeg)
                say("picture sent")
        # Hold the connection until the client leaves.
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        say("closed")
        try:
            conn.close()
        except OSError:
            pass


def handshake(tls, raw, args, jpeg):
    try:
        conn = tls.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        say("handshake failed", e)
        raw.close()
        return
    serve(conn, args, jpeg)


def main():
    ap = argparse.ArgumentParser()
    add_arguments(ap, 6000, tls_required=True)
    ap.add_argument("--variant", default="frames", choices=["frames", "zero", "oversize", "max", "silent", "trickle"])
    ap.add_argument("--delay", type=float, default=1)
    ap.add_argument("--fps", type=float, default=5)
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--save-jpeg")
    args = ap.parse_args()
    Gst.init(None)
    jpeg = make_jpeg(args.size)
    if args.save_jpeg:
        with open(args.save_jpeg, "wb") as f:
            f.write(jpeg)

    lsock, tls = listen(args, 8)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say("ready")
    while True:
        raw, _ = lsock.accept()
        threading.Thread(target=handshake, args=(tls, raw, args, jpeg), daemon=True).start()


if __name__ == "__main__":
    main()
