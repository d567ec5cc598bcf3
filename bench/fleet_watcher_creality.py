#!/usr/bin/python3
"""The least a Python tool watching Creality printers must do: one asyncio WebSocket client per
printer in one thread, the same requests as the hub on the same schedule (so that both get the
same messages), "ok" to every heart-beat, json.loads of every message and a recursive merge into
the printer's state. Nothing else. The fleet benchmark's reference.

Usage: fleet_watcher_creality.py --ips IP1,IP2,... [--port 9999] [--active 2] [--idle 15]
"""
import argparse
import asyncio
import json

import websockets

PRINTER_PARA = '{"method":"get","params":{"ReqPrinterPara":1}}'
BOXS_INFO = '{"method":"get","params":{"boxsInfo":1}}'
HISTORY = '{"method":"get","params":{"reqHistory":1}}'
GCODE_FILES = '{"method":"get","params":{"reqGcodeFile":1}}'


def merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            merge(dst[k], v)
        else:
            dst[k] = v


async def poll(ws, state, active, idle):
    n = 0
    while True:
        await ws.send(PRINTER_PARA)
        if n % 3 == 0:
            await ws.send(BOXS_INFO)
        if n % 10 == 0:
            await ws.send(HISTORY)
            await ws.send(GCODE_FILES)
        n += 1
        await asyncio.sleep(active if state.get("state") == 1 else idle)


async def watch(ip, args):
    state = {}
    async with websockets.connect("ws://%s:%d" % (ip, args.port), max_size=8 << 20, ping_interval=None,
                                  compression=None) as ws:
        print("connected", ip, flush=True)
        poller = asyncio.create_task(poll(ws, state, args.active, args.idle))
        try:
            async for msg in ws:
                if not isinstance(msg, str) or msg == "ok":
                    continue
                try:
                    body = json.loads(msg)
                except ValueError:
                    continue
                if not isinstance(body, dict):
                    continue
                if body.get("ModeCode") == "heart_beat":
                    await ws.send("ok")
                    continue
                merge(state, body)
        finally:
            poller.cancel()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ips", required=True)
    ap.add_argument("--port", type=int, default=9999)
    ap.add_argument("--active", type=float, default=2.0)
    ap.add_argument("--idle", type=float, default=15.0)
    args = ap.parse_args()
    await asyncio.gather(*(watch(ip, args) for ip in args.ips.split(",")))


if __name__ == "__main__":
    asyncio.run(main())
