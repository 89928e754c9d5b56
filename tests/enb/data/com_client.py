# What the remote-API check clients share (python3-websockets).
#
# A sanitized program on a loaded host runs far slower than real time and its
# threads can wait seconds for a processor: the clients give no single step a
# wall-clock deadline (no opening deadline, no keep-alive pings, refused
# connections tried again while the program starts) and bound each whole run
# once instead, saying where it stood when the bound ran out.
import asyncio, contextlib, json, sys

import websockets

last = None  # what the run waits for: the last request sent, or a note
reopened = 0  # opening handshakes the program closed unanswered


async def open_ws(url, **kw):
    """A connection to the remote API at url, once the program listens.

    The program closes a connection whose opening request it has not read
    within 10 s of accepting it; its remote-API thread can wait that long for
    a processor on a loaded host. Such a close, with no answer, is tried
    again as a refused connection is (counted in reopened)."""
    global reopened
    while True:
        try:
            return await websockets.connect(url, open_timeout=None, ping_interval=None, **kw)
        except OSError:
            await asyncio.sleep(0.05)
        except websockets.exceptions.InvalidMessage:
            reopened += 1
            await asyncio.sleep(0.05)


@contextlib.asynccontextmanager
async def session(url, **kw):
    """async with session(url) as ws: a connection of open_ws, closed at the
    block's end."""
    ws = await open_ws(url, **kw)
    try:
        yield ws
    finally:
        await ws.close()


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
        print("FAIL: the run did not end within %d s; last request: %s%s%s"
              % (seconds, last, more(),
                 "; opening handshakes closed unanswered: %d" % reopened if reopened else ""))
        sys.exit(1)
