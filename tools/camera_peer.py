"""What the printer camera peers of the tests share (rtsp_camera.py, hostile_rtsp_camera.py,
chamber_camera.py): their command line, the listening socket with TLS when a certificate is
given, and for the RTSP servers of their own, reading one request and answering it as a
printer's camera does (basic authentication, user "bblp", RTP interleaved or as asked).
"""
import base64
import socket
import ssl


def say(*args):
    print(*args, flush=True)


def add_arguments(ap, port, tls_required=False):
    """--address, --port (default `port`), --cert, --key and the printer's access code --code."""
    ap.add_argument("--address", required=True)
    ap.add_argument("--port", type=int, default=port)
    ap.add_argument("--cert", required=tls_required)
    ap.add_argument("--key", required=tls_required)
    ap.add_argument("--code", required=True)


def listen(args, backlog):
    """The socket listening on --address:--port, and the server's TLS context (None without
    --cert)."""
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.address, args.port))
    lsock.listen(backlog)
    return lsock, tls


def basic_authorization(code):
    """The Authorization header a client with the right access code sends."""
    return "Basic " + base64.b64encode(("bblp:" + code).encode()).decode()


def read_request(conn, buf):
    """((method, url, headers with lower-case names), what is left of buf) for the next request
    on conn, its body skipped; (None, buf) when the client goes first."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None, buf
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, url = lines[0].split(" ")[:2]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(buf) < length:
        chunk = conn.recv(4096)
        if not chunk:
            return None, buf
        buf += chunk
    return (method, url, headers), buf[length:]


def answer(conn, request, want, sdp, session, transport, session_methods=("PLAY", "GET_PARAMETER"), play=()):
    """Sends the camera's reply to `request`: 401 to anything but OPTIONS without the
    Authorization `want`, the session description `sdp` to DESCRIBE, `transport` and `session`
    to SETUP, the session to `session_methods` (PLAY with the headers `play` as well). True when
    the reply was 200 OK."""
    method, url, headers = request
    cseq = headers.get("cseq", "0")
    reply = ["RTSP/1.0 200 OK", "CSeq: " + cseq]
    body = ""
    if method != "OPTIONS" and headers.get("authorization") != want:
        reply = ["RTSP/1.0 401 Unauthorized", "CSeq: " + cseq, 'WWW-Authenticate: Basic realm="camera"']
    elif method == "OPTIONS":
        reply.append("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER")
    elif method == "DESCRIBE":
        body = sdp
        reply += ["Content-Type: application/sdp", "Content-Base: " + url.rstrip("/") + "/"]
    elif method == "SETUP":
        reply += ["Transport: " + transport, "Session: %s;timeout=60" % session]
    elif method in session_methods:
        reply.append("Session: " + session)
        if method == "PLAY":
            reply += list(play)
    if body:
        reply.append("Content-Length: %d" % len(body))
    conn.sendall(("\r\n".join(reply) + "\r\n\r\n" + body).encode())
    return reply[0].endswith("200 OK")
