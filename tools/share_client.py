#!/usr/bin/python3
"""A tool watching a Bambu Lab printer the way Home Assistant integrations and spool trackers do:
a paho-mqtt client with TLS (no certificate check), user "bblp" and the printer's access code,
subscribed to the printer's report topic. Used against the hub's shared connection.

Prints one line per event, flushed:
  connected            the broker accepted the sign-in
  refused RC           it did not (RC: the CONNACK code, 5 = not authorised)
  subscribed QOS...    the SUBACK's granted codes (128: refused)
  msg TOPIC HEX        every message, its payload as hexadecimal
  published MID        a request went out (acknowledged for QoS 1)
  lost RC              the connection ended
Requests: every line "pub TOPIC QOS PAYLOAD" appended to the --commands file is published.

Usage: share_client.py --host H [--port 8883] --code CODE --topic FILTER [--topic ...]
                       [--commands FILE]
"""
import argparse
import os
import ssl
import sys
import time

import paho.mqtt.client as mqtt


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=8883)
    ap.add_argument("--code", required=True)
    ap.add_argument("--topic", action="append", default=[])
    ap.add_argument("--commands")
    args = ap.parse_args()

    c = mqtt.Client(client_id="share-client-%d" % os.getpid(), clean_session=True)
    c.username_pw_set("bblp", args.code)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c.tls_set_context(ctx)

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            say("refused %d" % rc)
            return
        say("connected")
        if args.topic:
            client.subscribe([(t, 0) for t in args.topic])

    def on_subscribe(client, userdata, mid, granted):
        say("subscribed " + " ".join(str(g) for g in granted))

    def on_message(client, userdata, msg):
        say("msg %s %s" % (msg.topic, msg.payload.hex()))

    def on_publish(client, userdata, mid):
        say("published %d" % mid)

    def on_disconnect(client, userdata, rc):
        say("lost %d" % rc)

    c.on_connect = on_connect
    c.on_subscribe = on_subscribe
    c.on_message = on_message
    c.on_publish = on_publish
    c.on_disconnect = on_disconnect
    c.connect(args.host, args.port, keepalive=60)
    c.loop_start()
    done = 0
    while True:
        time.sleep(0.05)
        if not args.commands or not os.path.exists(args.commands):
            continue
        with open(args.commands) as f:
            lines = f.read().splitlines()
        for line in lines[done:]:
            parts = line.split(" ", 3)
            if len(parts) == 4 and parts[0] == "pub":
                c.publish(parts[1], parts[3], qos=int(parts[2]))
        done = len(lines)


if __name__ == "__main__":
    main()
