#!/usr/bin/python3
"""A Creality printer's camera for tests: the still image over HTTP and live H.264 video over
WebRTC with its one-request signalling, both on the printer's address.

  creality_camera.py --address 127.0.0.90 [--snapshot-port 8080] [--signal-port 8000]
                     [--snapshot jpeg|html|404|cut|none] [--answer base64|plain|silent|drop|500|garbage|none]
                     [--fps 15] [--size 320x240] [--gop 0] [--save-jpeg path] [--strict]
                     [--media-delay SECONDS] [--hostile ssrc|garbage|rtcp] [--every 5]

Still image: GET /?action=snapshot answers a JPEG of the test picture ("jpeg"), an HTML page
("html"), status 404 ("404") or a JPEG whose body stops half-way while the announced length is
the whole ("cut"); "none" serves no still image at all (nothing listens).

Signalling: POST /call/webrtc_local with the Base64 of {"sdp": ..., "type": "offer"} as
text/plain. A webrtcbin sender (videotestsrc -> openh264enc -> rtph264pay) answers; with
--gop 0 the encoder makes a keyframe only when the receiver asks for one (a Picture Loss
Indication turned into a key-unit request), otherwise every --gop frames as well. The answer
goes back Base64-encoded ("base64"), as plain JSON ("plain"), never ("silent": the request is
held open), the connection is closed without an answer ("drop"), status 500 ("500") or a text
that is no session description ("garbage"); "none": nothing listens.

--strict: a camera whose WebRTC stack matches codecs on their format parameters, as browsers'
stacks do: an offer whose H.264 does not say packetization-mode=1, a Constrained Baseline
profile-level-id and level-asymmetry-allowed=1 is refused with status 400 ("offer refused <why>").
--media-delay: the sender holds its video back for that many seconds after its answer (a camera
whose connection takes a while to set up).

--hostile: the sender's RTP is rewritten on its way into webrtcbin (a camera that misbehaves):
"ssrc" gives it a new SSRC and sequence start every --every packets; "garbage" keeps the header
but fills every --every-th packet with random bytes, with random marker bits and sequence jumps;
"rtcp" leaves the RTP alone and floods the receiver with RTCP (the sender's RTP session reports
every millisecond instead of every 5 s).

Prints "ready" when listening, and for the tests to follow: "offer <n> bytes", "answer sent",
"keyframe requested", "peer closed". SIGUSR1 stops the sender's video without closing anything
(a camera that vanishes); SIGUSR2 closes the sender's peer connection.
"""
import argparse
import base64
import json
import os
import random
import struct
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

ARGS = None
SENDERS = []
SENDERS_LOCK = threading.Lock()


def say(*args):
    print(*args, flush=True)


def make_jpeg():
    w, h = ARGS.size.split("x")
    pipe = Gst.parse_launch(f"videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width={w},height={h} ! "
                            "jpegenc ! appsink name=out")
    pipe.set_state(Gst.State.PLAYING)
    sample = pipe.get_by_name("out").emit("pull-sample")
    buf = sample.get_buffer()
    data = buf.extract_dup(0, buf.get_size())
    pipe.set_state(Gst.State.NULL)
    return data


class SnapshotHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/?action=snapshot":
            self.send_error(404)
            return
        mode = ARGS.snapshot
        if mode == "404":
            self.send_error(404)
            return
        if mode == "html":
            body = b"<html><body><h1>Camera</h1></body></html>"
            ctype = "text/html"
        else:
            body = JPEG
            ctype = "image/jpeg"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if mode == "cut":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


def h264_payload_type(offer_sdp):
    for line in offer_sdp.splitlines():
        if line.startswith("a=rtpmap:") and "H264/90000" in line:
            return int(line[len("a=rtpmap:"):].split(" ", 1)[0])
    return 96


def constrained_baseline(profile_level_id):
    """RFC 6184 profile-level-id (6 hex digits) names Constrained Baseline: profile_idc 66 with
    constraint_set1, 77 with constraint_set0, or 88 with constraint_set0 and constraint_set1."""
    try:
        idc, iop = int(profile_level_id[0:2], 16), int(profile_level_id[2:4], 16)
    except ValueError:
        return False
    if len(profile_level_id) != 6:
        return False
    return (idc == 0x42 and iop & 0x40) or (idc == 0x4D and iop & 0x80) or (idc == 0x58 and iop & 0xC0 == 0xC0)


def strict_refusal(offer_sdp):
    """Why a strict stack finds no H.264 it can send in the offer; None when it finds one."""
    pts = []
    fmtp = {}
    for line in offer_sdp.splitlines():
        line = line.strip()
        if line.startswith("a=rtpmap:") and "H264/90000" in line:
            pts.append(line[len("a=rtpmap:"):].split(" ", 1)[0])
        elif line.startswith("a=fmtp:"):
            pt, _, params = line[len("a=fmtp:"):].partition(" ")
            fmtp[pt] = dict(p.strip().split("=", 1) for p in params.split(";") if "=" in p)
    if not pts:
        return "no-h264"
    why = "no-fmtp"
    for pt in pts:
        params = fmtp.get(pt)
        if params is None:
            continue
        if params.get("packetization-mode") != "1":
            why = "packetization-mode"
        elif not constrained_baseline(params.get("profile-level-id", "")):
            why = "profile-level-id"
        elif params.get("level-asymmetry-allowed") != "1":
            why = "level-asymmetry-allowed"
        else:
            return None
    return why


class Sender:
    """One peer connection that sends the test picture."""

    def __init__(self, offer_sdp):
        w, h = ARGS.size.split("x")
        pt = h264_payload_type(offer_sdp)
        gop = ARGS.gop if ARGS.gop > 0 else 1000000
        caps = f"application/x-rtp,media=video,encoding-name=H264,payload={pt},clock-rate=90000"
        # A hostile camera's packets pass through here on their way into webrtcbin.
        rewrite = ARGS.hostile in ("ssrc", "garbage")
        tail = (f"appsink name=rtpout emit-signals=true sync=false async=false appsrc name=rtpin is-live=true do-timestamp=true "
                f"format=time caps={caps} ! w." if rewrite else f"{caps} ! w.")
        self.pipe = Gst.parse_launch(
            f"webrtcbin name=w bundle-policy=max-bundle "
            f"videotestsrc is-live=true pattern=ball ! "
            f"video/x-raw,format=I420,width={w},height={h},framerate={ARGS.fps}/1 ! "
            f"valve name=valve drop={'true' if ARGS.media_delay > 0 else 'false'} ! "
            f"openh264enc name=enc gop-size={gop} complexity=low ! "
            f"rtph264pay config-interval=-1 pt={pt} aggregate-mode=zero-latency ! {tail}")
        if rewrite:
            self.sent = 0
            self.ssrc = random.getrandbits(32)
            self.seq = random.getrandbits(16)
            self.rtpin = self.pipe.get_by_name("rtpin")
            self.pipe.get_by_name("rtpout").connect("new-sample", self.on_rtp)
        self.w = self.pipe.get_by_name("w")
        enc_src = self.pipe.get_by_name("enc").get_static_pad("src")
        enc_src.add_probe(Gst.PadProbeType.EVENT_UPSTREAM, self.on_upstream_event)
        self.pipe.set_state(Gst.State.PLAYING)
        ok, msg = GstSdp.SDPMessage.new_from_text(offer_sdp)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)
        self.wait(lambda p: self.w.emit("set-remote-description", offer, p))
        reply = self.wait(lambda p: self.w.emit("create-answer", None, p))
        answer = reply.get_value("answer")
        self.wait(lambda p: self.w.emit("set-local-description", answer, p))
        deadline = time.monotonic() + 3
        while (self.w.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE
               and time.monotonic() < deadline):
            time.sleep(0.02)
        self.answer_sdp = self.w.get_property("local-description").sdp.as_text()
        if ARGS.hostile == "rtcp":
            session = self.w.get_by_name("rtpbin").emit("get-session", 0)
            session.set_property("rtcp-fraction", 1e9)
            session.set_property("rtcp-min-interval", 1000000)
            self.rtcp = 0

            def sending(*_):
                self.rtcp += 1
                if self.rtcp in (1, 1000, 10000):
                    say("hostile packets", "rtcp", self.rtcp)
                return False

            session.get_property("internal-session").connect("on-sending-rtcp", sending)
        if ARGS.media_delay > 0:
            GLib.timeout_add(int(ARGS.media_delay * 1000), self.release)

    def on_rtp(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        pkt = bytearray(buf.extract_dup(0, buf.get_size()))
        if len(pkt) >= 12:
            if ARGS.hostile == "ssrc":
                if self.sent % ARGS.every == 0:
                    self.ssrc = random.getrandbits(32)
                    self.seq = random.getrandbits(16)
                struct.pack_into(">H", pkt, 2, self.seq)
                struct.pack_into(">I", pkt, 8, self.ssrc)
                self.seq = (self.seq + 1) & 0xffff
            elif self.sent % ARGS.every == 0:
                pkt[1] = (pkt[1] & 0x7f) | random.choice([0, 0x80])
                struct.pack_into(">H", pkt, 2, random.getrandbits(16))
                pkt[12:] = os.urandom(random.randrange(1, 1400))
        self.sent += 1
        if self.sent == 1 or self.sent % 300 == 0:
            say("hostile packets", self.sent)
        self.rtpin.emit("push-buffer", Gst.Buffer.new_wrapped(bytes(pkt)))
        return Gst.FlowReturn.OK

    def release(self):
        self.pipe.get_by_name("valve").set_property("drop", False)
        say("media released")
        return GLib.SOURCE_REMOVE

    @staticmethod
    def wait(emit):
        promise = Gst.Promise.new()
        emit(promise)
        promise.wait()
        return promise.get_reply()

    def on_upstream_event(self, _pad, info):
        ev = info.get_event()
        st = ev.get_structure()
        if st is not None and st.get_name() == "GstForceKeyUnit":
            say("keyframe requested")
        return Gst.PadProbeReturn.OK

    def vanish(self):
        self.pipe.get_by_name("valve").set_property("drop", True)

    def close(self):
        self.pipe.set_state(Gst.State.NULL)
        say("peer closed")


class SignalHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.path != "/call/webrtc_local":
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.headers.get("Content-Type") != "text/plain":
            say("wrong content type", self.headers.get("Content-Type"))
        say(f"offer {len(body)} bytes")
        mode = ARGS.answer
        if mode == "silent":
            time.sleep(3600)
            return
        if mode == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if mode == "500":
            self.send_error(500)
            return
        if mode == "garbage":
            self.reply(b"not a session description")
            return
        offer = json.loads(base64.b64decode(body))
        if list(offer.keys()) != ["sdp", "type"] or offer["type"] != "offer":
            say("bad offer", list(offer.keys()))
        if ARGS.strict:
            why = strict_refusal(offer["sdp"])
            if why:
                say("offer refused", why)
                self.send_error(400)
                return
        sender = Sender(offer["sdp"])
        with SENDERS_LOCK:
            for old in SENDERS:
                old.close()
            SENDERS.clear()
            SENDERS.append(sender)
        text = json.dumps({"type": "answer", "sdp": sender.answer_sdp}).encode()
        if mode == "base64":
            text = base64.b64encode(text)
        self.reply(text)
        say("answer sent")

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    global ARGS, JPEG
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--snapshot-port", type=int, default=8080)
    ap.add_argument("--signal-port", type=int, default=8000)
    ap.add_argument("--snapshot", default="jpeg", choices=["jpeg", "html", "404", "cut", "none"])
    ap.add_argument("--answer", default="base64",
                    choices=["base64", "plain", "silent", "drop", "500", "garbage", "none"])
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--gop", type=int, default=0)
    ap.add_argument("--save-jpeg")
    ap.add_argument("--strict", action="store_true")
    ap.add_argument("--media-delay", type=float, default=0)
    ap.add_argument("--hostile", choices=["ssrc", "garbage", "rtcp"])
    ap.add_argument("--every", type=int, default=5)
    ARGS = ap.parse_args()
    Gst.init(None)
    JPEG = make_jpeg()
    if ARGS.save_jpeg:
        with open(ARGS.save_jpeg, "wb") as f:
            f.write(JPEG)

    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    if ARGS.snapshot != "none":
        serve(ThreadingHTTPServer((ARGS.address, ARGS.snapshot_port), SnapshotHandler))
    if ARGS.answer != "none":
        serve(ThreadingHTTPServer((ARGS.address, ARGS.signal_port), SignalHandler))

    loop = GLib.MainLoop()

    def each_sender(fn):
        with SENDERS_LOCK:
            for s in SENDERS:
                fn(s)
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: each_sender(Sender.vanish))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: each_sender(Sender.close))
    say("ready")
    loop.run()
    with SENDERS_LOCK:
        for s in SENDERS:
            s.close()
    sys.exit(0)


if __name__ == "__main__":
    main()
