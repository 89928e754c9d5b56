# What the remote-API check clients share (python3-websockets).
#
# A sanitized program on a loaded host runs far slower than real time and its
# threads can wait seconds for a processor: the clients give no single step a
# wall-clock deadline (no opening deadline, no keep-alive pings, refused
# connections tried again while the program starts) and bound each whole run
# once instead, saying where it stood when the bound ran out.
import asyncio, json, sys

import websockets

last = None  # what the run waits for: the last request sent, or a note


async def open_ws(url, **kw):
    """A connection to the remote API at url, once the program listens."""
    while True:
        try:
            return await websockets.connect(url, open_timeout=None, ping_interval=None, **kw)
        except OSError:
            await asyncio.sleep(0.05)


async def send(ws, msg):
    """Sends the request msg, which becomes the last request."""
    global last
    last = msg["message"]
    await ws.send(json.dumps(msg))


def run(main, seconds, more=lambda: ""):
    """Runs the coroutine function main within seconds; past them, prints a
    failure with the last request and more() (what the client has seen so
    far) and exits 1."""
    try:
        asyncio.run(asyncio.wait_for(main(), seconds))
    except asyncio.TimeoutError:
        print("FAIL: the run did not end within %d s; last request: %s%s" % (seconds, last, more()))
        sys.exit(1)
