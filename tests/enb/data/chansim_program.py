# The downlink channel simulator of RF port 0 in the running program, seen
# through the remote API (python3-websockets) and measured with numpy.
# The port's simulator sends its input 0 unchanged to output 0 (the
# reference) and, delayed and frequency-shifted, with noise, to output 1.
# Three dumps of what the port hands to the loopback radio ("trx_iq_dump"):
# the first as configured, the second after a "noise_level" message for
# channel 1, the third after a "config_set" of the second path (DELAY_NS,
# SHIFT_HZ).
# Usage: chansim_program.py PORT DIR DURATION_MS DELAY_NS SHIFT_HZ
# Prints: rate, then delay (samples), frequency shift (Hz) and noise power
# (dB relative to full scale) of each dump, then the port's noise levels of
# "config_get" at the end.
# With DELAY_NS "cell": one dump of the port's two channels as they are
# (a cell simulator made the second from the first); prints rate, delay and
# frequency shift.
import json, sys

import numpy as np
import com_client

PORT, DIR, DURATION = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
CELL = sys.argv[4] == "cell"
DELAY_NS, SHIFT_HZ = (0.0, 0.0) if CELL else (float(sys.argv[4]), float(sys.argv[5]))
URL = "ws://127.0.0.1:%d" % PORT


# Replies wait without a deadline of their own (see com_client.py).
async def rx(ws):
    return json.loads(await ws.recv())


async def call(ws, msg):
    await com_client.send(ws, msg)
    while True:
        r = await rx(ws)
        if r.get("message") == msg["message"] and "event" not in r:
            if "error" in r:
                print("FAIL: %s: %s" % (msg["message"], r["error"]))
                sys.exit(1)
            return r


async def connect():
    ws = await com_client.open_ws(URL, max_size=None)
    await rx(ws)
    return ws


def measure(x, y, rate):
    """Delay, frequency shift and noise power of y against the reference x,
    over the second half of the capture (a command sent just before the
    dump may still be on its way to the simulator in the first part). A
    subframe the loaded program did not send (no reference) is passed over:
    everything is taken per 1 ms block and the blocks' median is kept."""
    n = min(len(x), len(y))
    x = x[n // 2:n].astype(np.complex128)
    y = y[n // 2:n].astype(np.complex128)
    n = len(x)
    # Delay: the lag of the largest cross-correlation magnitude, summed over
    # short blocks (a frequency shift turns the phase over long ones).
    span, lags = 4096, 400
    score = np.zeros(lags)
    for b in range(0, n - span - lags, span):
        xb = x[b:b + span]
        score += [abs(np.vdot(xb, y[b + d:b + d + span])) for d in range(lags)]
    delay = int(np.argmax(score))
    xs, ys = x[:n - delay], y[delay:n]
    z = ys * np.conj(xs)
    blk = int(rate // 1000)
    k = len(z) // blk
    t = np.arange(k * blk)

    # Frequency: the median phase step between neighbouring 1 ms blocks
    # that both carry the reference (below half a turn per block: shifts
    # under 500 Hz), then once more on what is left after taking it out.
    def block_sums(f):
        zr = z[:k * blk] * np.exp(-2j * np.pi * f * t / rate)
        return zr.reshape(k, blk).sum(axis=1)

    freq = 0.0
    for _ in range(2):
        sums = block_sums(freq)
        live = np.abs(sums) > 0.1 * np.median(np.abs(sums))
        both = live[1:] & live[:-1]
        steps = np.angle(sums[1:] * np.conj(sums[:-1]))[both]
        freq += np.median(steps) * rate / (2 * np.pi * blk)
    # Noise: per block, what is left of y once the shifted reference is
    # fitted out.
    ref = (xs[:k * blk] * np.exp(2j * np.pi * freq * t / rate)).reshape(k, blk)
    yb = ys[:k * blk].reshape(k, blk)
    noise = []
    for r, v in zip(ref, yb):
        e = np.vdot(r, r).real
        g = np.vdot(r, v) / e if e > 0 else 0
        noise.append(np.mean(np.abs(v - g * r) ** 2))
    return delay, freq, 10 * np.log10(np.median(noise))


async def main():
    ws = await connect()
    cfg = await call(ws, {"message": "config_get"})
    rate = cfg["rf_ports"][0]["sample_rate"]
    out = [str(rate)]
    path = {"delay": DELAY_NS, "freq_shift": SHIFT_HZ}
    for tag in "a" if CELL else "abc":
        if tag == "b":
            await call(ws, {"message": "noise_level", "noise_level": -30, "channel": 1})
        if tag == "c":
            await call(ws, {"message": "config_set",
                            "rf_ports": [{"channel_dl": {"paths": [{}, path]}}]})
        await call(ws, {"message": "trx_iq_dump", "tx_filename": "%s/%s%%d.bin" % (DIR, tag),
                        "duration": DURATION, "rf_port": 0})
        x = np.fromfile("%s/%s0.bin" % (DIR, tag), dtype=np.complex64)
        y = np.fromfile("%s/%s1.bin" % (DIR, tag), dtype=np.complex64)
        if len(x) < rate * DURATION // 2000 or len(x) != len(y):
            print("FAIL: dump %s holds %d and %d samples" % (tag, len(x), len(y)))
            sys.exit(1)
        d, f, p = measure(x, y, rate)
        out += ["%d" % d, "%.3f" % f, "%.3f" % p]
    if CELL:
        print(" ".join(out[:3]))
        await ws.close()
        return
    cfg = await call(ws, {"message": "config_get"})
    out += ["%.1f" % v for v in cfg["rf_ports"][0]["channel_dl"]["noise_level"]]
    print(" ".join(out))
    await ws.close()


com_client.run(main, 600)
