#!/usr/bin/python3
"""A printer's RTSP(S) camera for tests: GStreamer's RTSP server with TLS and basic or digest
authentication, serving a test picture as H.264 with a known keyframe interval.

  rtsp_camera.py --address 127.0.0.80 --port 322 --cert cert.pem --key key.pem --code 12345678
                 [--variant h264|mjpeg|no-sprop|silent] [--gop 30] [--fps 15] [--size 320x240]
                 [--auth basic|digest]

Variants: "h264" (the default), "mjpeg" (a JPEG video stream only, no H.264), "no-sprop" (H.264
whose session description carries no sprop-parameter-sets; SPS and PPS come in band only),
"silent" (answers OPTIONS, DESCRIBE, SETUP and PLAY like the others, over either transport, then
sends no media at all: a small server of its own, since GStreamer's sends what it prerolled).
Prints "ready" once listening and one line per RTSP request ("request DESCRIBE", "request SETUP",
...), so tests can see what the client asked for. Path: /streaming/live/1.
"""
import argparse
import signal
import ssl
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer, GstSdp  # noqa: E402

from camera_peer import add_arguments, answer, basic_authorization, listen, read_request, say  # noqa: E402


def no_sprop_media_type():
    """A media type whose session description leaves out sprop-parameter-sets."""

    class NoSpropMedia(GstRtspServer.RTSPMedia):
        """Leaves sprop-parameter-sets out of the session description."""

        def do_setup_sdp(self, sdp, info):
            if not GstRtspServer.RTSPMedia.do_setup_sdp(self, sdp, info):
                return False
            for m in range(sdp.medias_len()):
                media = sdp.get_media(m)
                for a in reversed(range(media.attributes_len())):
                    attr = media.get_attribute(a)
                    if attr.key == "fmtp" and "sprop-parameter-sets" in attr.value:
                        parts = attr.value.split(" ", 1)
                        params = [p for p in parts[1].split(";") if not p.strip().startswith("sprop-parameter-sets")]
                        media.remove_attribute(a)
                        media.add_attribute("fmtp", parts[0] + " " + ";".join(params))
            return True

    return NoSpropMedia.__gtype__


SILENT_SDP = ("v=0\r\no=- 1 1 IN IP4 {host}\r\ns=camera\r\nc=IN IP4 {host}\r\nt=0 0\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=42c00c;sprop-parameter-sets=Z0LADIyNQKD5APCIRqA=,aM48gA==\r\n"
              "a=control:stream=0\r\n")


def silent_client(conn, args):
    """One RTSP connection that is answered properly and never gets a media packet."""
    want = basic_authorization(args.code)
    buf = b""
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                return
            method, url, headers = req
            say("request", method)
            # SETUP gets the transport the client asked for, TCP or UDP (with ports of ours).
            transport = headers.get("transport", "").split(",")[0]
            if "client_port" in transport:
                transport += ";server_port=6970-6971"
            answer(conn, req, want, SILENT_SDP.format(host=args.address), "5f3a9c1e", transport,
                   session_methods=("PLAY", "GET_PARAMETER", "SET_PARAMETER"),
                   play=["Range: npt=0.000-", "RTP-Info: url=" + url + ";seq=1;rtptime=0"])
            if method == "TEARDOWN":
                return
    except (OSError, ValueError):
        pass
    finally:
        say("closed")
        conn.close()


def serve_silent(args):
    lsock, tls = listen(args, 8)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say("ready")
    while True:
        conn, _ = lsock.accept()
        if tls:
            try:
                conn = tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=silent_client, args=(conn, args), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    add_arguments(ap, 322)
    ap.add_argument("--variant", default="h264", choices=["h264", "mjpeg", "no-sprop", "silent"])
    ap.add_argument("--gop", type=int, default=30)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--auth", default="basic", choices=["basic", "digest"])
    args = ap.parse_args()
    if args.variant == "silent":
        serve_silent(args)
        return

    Gst.init(None)
    w, h = args.size.split("x")
    raw = (f"videotestsrc is-live=true pattern=ball ! "
           f"video/x-raw,format=I420,width={w},height={h},framerate={args.fps}/1")
    if args.variant == "mjpeg":
        launch = f"( {raw} ! jpegenc ! rtpjpegpay name=pay0 pt=26 )"
    else:
        launch = (f"( {raw} ! openh264enc gop-size={args.gop} complexity=low ! h264parse config-interval=-1 ! "
                  f"rtph264pay name=pay0 pt=96 config-interval=-1 )")

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    if args.variant == "no-sprop":
        factory.set_media_gtype(no_sprop_media_type())

    auth = GstRtspServer.RTSPAuth()
    if args.cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.cert, args.key))
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if args.auth == "digest":
        auth.add_digest("bblp", args.code, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    else:
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic("bblp", args.code), token)
    server.set_auth(auth)
    perm = GstRtspServer.RTSPPermissions()
    perm.add_permission_for_role("user", "media.factory.access", True)
    perm.add_permission_for_role("user", "media.factory.construct", True)
    factory.set_permissions(perm)
    server.get_mount_points().add_factory("/streaming/live/1", factory)

    def on_client(_server, client):
        for name, method in (("describe-request", "DESCRIBE"), ("setup-request", "SETUP"),
                             ("play-request", "PLAY"), ("teardown-request", "TEARDOWN")):
            client.connect(name, lambda _c, _ctx, m=method: say("request", m))
        client.connect("closed", lambda _c: say("closed"))

    server.connect("client-connected", on_client)
    if server.attach(None) == 0:
        say("cannot listen")
        sys.exit(1)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    say("ready")
    loop.run()


if __name__ == "__main__":
    main()
