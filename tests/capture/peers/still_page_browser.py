#!/usr/bin/python3
"""A browser whose page goes still after one picture painted only in part, as a real browser on a
loaded machine sometimes leaves it: the last picture never comes. It speaks the DevTools pipe
(commands on descriptor 3, replies and events on 4, each message ended by a NUL byte), sends that
one picture once the page is navigated, and answers a request for the page's current picture
with the whole page: a red column at x 0-15 and a 25 % white one at x 16-31 of 64 x 36. With
--linger it stays up for a minute once the engine has closed the pipe, as a browser slow to shut
down does."""
import base64
import json
import os
import struct
import sys
import time
import zlib

WIDTH, HEIGHT = 64, 36
RED = (0, 16, (255, 0, 0, 255))
WHITE_QUARTER = (16, 32, (255, 255, 255, 64))


def png(columns):
    rows = bytearray()
    for _ in range(HEIGHT):
        row = bytearray(WIDTH * 4)
        for first, end, colour in columns:
            for x in range(first, end):
                row[x * 4:x * 4 + 4] = bytes(colour)
        rows += b"\0" + row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) +
            chunk(b"IEND", b""))


PART = base64.b64encode(png([RED])).decode()
WHOLE = base64.b64encode(png([RED, WHITE_QUARTER])).decode()
RESULTS = {
    "Browser.getVersion": {"product": "HeadlessChrome/145.0.0.0"},
    "Target.createTarget": {"targetId": "page"},
    "Target.attachToTarget": {"sessionId": "session"},
    "Page.navigate": {"frameId": "frame"},
    "Page.captureScreenshot": {"data": WHOLE},
}


def send(message):
    data = json.dumps(message).encode() + b"\0"
    while data:
        data = data[os.write(4, data):]


pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break  # the engine closed the pipe: exit as a browser does
    pending += chunk
    while b"\0" in pending:
        text, pending = pending.split(b"\0", 1)
        command = json.loads(text)
        reply = {"id": command["id"], "result": RESULTS.get(command["method"], {})}
        if "sessionId" in command:
            reply["sessionId"] = command["sessionId"]
        send(reply)
        if command["method"] == "Page.navigate":
            send({"method": "Page.screencastFrame", "sessionId": command["sessionId"],
                  "params": {"data": PART, "sessionId": 1, "metadata": {}}})
if "--linger" in sys.argv:
    time.sleep(60)
