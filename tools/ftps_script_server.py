#!/usr/bin/python3
"""A scripted FTP server with implicit TLS, for what a real server will not do on request:
multi-line replies, a PASV reply naming another address, replies that never come, a transfer
that stops half-way.

Usage: ftps_script_server.py ADDRESS PORT CERT KEY SCRIPT.json

The script (JSON object):
  greeting      first reply (default "220 ready"); null: never greet
  replies       command word -> reply text (lines joined by CRLF); null: never answer
  pasv          PASV reply; "{p1},{p2}" are filled with the data port (default a 227 naming us)
  data_port     fixed data port (default any free one)
  transfers     full command ("RETR /x") -> {"data": text, "repeat": n, "stop_after": bytes,
                "final": text or null, "open": text (default "150 ok"), "silent": bool,
                "trickle": [seconds, bytes] (sends that many bytes every that many seconds)}
Like a printer, a data connection that does not resume the control connection's TLS session
gets nothing. Every command received is printed as "CMD <text>"; data connections as
"DATA reused=<bool>".
"""
import json
import socket
import ssl
import sys
import threading


def main():
    address, port, cert, key, script_path = sys.argv[1:6]
    with open(script_path) as f:
        script = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, int(port)))
    srv.listen(8)
    print("LISTENING", flush=True)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=session, args=(raw, ctx, script, address), daemon=True).start()


def log(text):
    print(text, flush=True)


def session(raw, ctx, script, address):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    f = conn.makefile("rb")
    greeting = script.get("greeting", "220 ready")
    if greeting is None:
        threading.Event().wait()
    send(conn, greeting)
    data_srv = None
    replies = script.get("replies", {})
    transfers = script.get("transfers", {})
    try:
        while True:
            line = f.readline()
            if not line:
                return
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            log("CMD " + text)
            word = text.split(" ", 1)[0].upper()
            if word in replies:
                if replies[word] is None:
                    continue
                send(conn, replies[word])
                continue
            if word == "PASV":
                if data_srv:
                    data_srv.close()
                data_srv = socket.socket()
                data_srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                data_srv.bind((address, int(script.get("data_port", 0))))
                data_srv.listen(1)
                p = data_srv.getsockname()[1]
                tmpl = script.get("pasv", "227 Entering Passive Mode (%s,{p1},{p2})" % address.replace(".", ","))
                send(conn, tmpl.replace("{p1}", str(p // 256)).replace("{p2}", str(p % 256)))
                continue
            if text in transfers:
                run_transfer(conn, ctx, data_srv, transfers[text])
                continue
            if word in ("RETR", "NLST", "LIST"):
                send(conn, "550 No such file")
                continue
            defaults = {"USER": "331 password", "PASS": "230 in", "TYPE": "200 binary",
                        "PBSZ": "200 ok", "PROT": "200 private"}
            send(conn, defaults.get(word, "502 not implemented"))
    except (ssl.SSLError, OSError):
        pass
    finally:
        conn.close()


def send(conn, text):
    conn.sendall((text + "\r\n").encode())


def run_transfer(conn, ctx, data_srv, t):
    if data_srv is None:
        send(conn, "425 use PASV first")
        return
    data_srv.settimeout(10)
    try:
        raw, _ = data_srv.accept()
    except OSError:
        send(conn, "425 no data connection")
        return
    send(conn, t.get("open", "150 ok"))
    try:
        d = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    log("DATA reused=%s" % d.session_reused)
    if not d.session_reused:
        d.close()
        send(conn, "522 SSL connection failed: session reuse required")
        return
    if t.get("silent"):
        threading.Event().wait(600)
    payload = t.get("data", "").encode() * int(t.get("repeat", 1))
    stop = t.get("stop_after")
    trickle = t.get("trickle")
    try:
        if trickle:
            # A server that sends a byte now and then: never silent, never done.
            every, size = float(trickle[0]), int(trickle[1])
            for at in range(0, len(payload), size):
                d.sendall(payload[at:at + size])
                threading.Event().wait(every)
            d.unwrap().close()
        elif stop is not None:
            d.sendall(payload[:stop])
            d.close()  # no close_notify: the peer sees the stream cut
        else:
            d.sendall(payload)
            d.unwrap().close()
    except (ssl.SSLError, OSError):
        d.close()
    final = t.get("final", "226 done")
    if final is not None:
        send(conn, final)


if __name__ == "__main__":
    main()
