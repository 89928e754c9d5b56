#!/usr/bin/python3
# Stand-in up/down-converter command for the tests. The first argument picks
# the answer; with UDC_TEST_OUT set, the command line and the descriptors
# open in the process are written to that file first ("ARGV ..." and
# "FDS ..." lines).
import os
import signal
import sys
import time

out = os.environ.get("UDC_TEST_OUT")
if out:
    fds = sorted(int(x) for x in os.listdir("/proc/self/fd"))
    with open(out, "w") as f:
        f.write("ARGV " + " ".join(sys.argv[1:]) + "\n")
        f.write("FDS " + " ".join(str(x) for x in fds) + "\n")

mode = sys.argv[1]
w = sys.stdout


def say(text, pause=0.0):
    w.write(text)
    w.flush()
    if pause:
        time.sleep(pause)


if mode == "answer":
    say("# converter ready\nLO_FREQ=3500000000\nTX_POWER_OFFSET=1.5\nTX_POWER_OFFSET=1.5\n")
    say("TX_POWER_MAX1=23.5\nTX_GAIN_MARGIN0=2\nTX_GAIN_MARGIN01=1\nOTHER=5\n123=4\n=9\nnoequal\n")
elif mode == "split":
    # Lines cut across writes (and so across reads of the pipe).
    say("TX_POWER_MA", 0.05)
    say("X0=20.5\nLO_FR", 0.05)
    say("EQ=0x10\nTX_GAIN_MAR", 0.05)
    say("GIN0=4.25\n")
elif mode == "long":
    for i in range(3000):
        say("NOISE%d=%d\n" % (i % 1, i))
    say("LO_FREQ=1000")
elif mode == "badport":
    say("TX_POWER_MAX2=1\nLO_FREQ=5\n")
elif mode == "silent":
    pass
elif mode == "fail":
    say("LO_FREQ=5\n")
    sys.exit(3)
elif mode == "killed":
    say("LO_FREQ=5\n")
    os.kill(os.getpid(), signal.SIGKILL)
