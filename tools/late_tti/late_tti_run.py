#!/usr/bin/python3
"""Runs the base station in real time (the dummy radio with `realtime` 1,
option -n) for a while, ends it with SIGINT and reports what its engine
counted: TTIs, the time from the first TTI to the stop, uplink completions
dropped because the main thread was late, and the TTIs an RF port sent too
late. A developer tool, not a test: the counts depend on the machine.

    tools/late_tti/late_tti_run.py [--program build/bin/norvex-avx2]
                                   [--seconds 60] [--config file.cfg]

Without --config, the tests' least configuration with its cell widened to
20 MHz is written to a temporary directory (the log goes there too)."""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))



def test_config_keys(n_rb):
    """The root members of the least configuration the tests use
    (tests/support/enb_test_config.h), with the cell's bandwidth set."""
    src = open(os.path.join(SOURCE, "tests", "support", "enb_test_config.h")).read()

    def strings(text):
        return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))

    def macro(name):
        m = re.search(r"#define " + name + r"\s+\\\n((?:.*\\\n)*.*\n)", src)
        return m.group(1)

    phy = strings(macro("NORVEX_TEST_CELL_PHY_KEYS"))
    si = phy + strings(macro("NORVEX_TEST_CELL_SI_KEYS").replace("NORVEX_TEST_CELL_PHY_KEYS", ""))
    si = si.replace("filename: '/config", "filename: '%s/config" % SOURCE)
    body = re.search(r"enb_min_keys =\s*((?:.|\n)*?);\n", src).group(1)
    keys = strings(body.replace("NORVEX_TEST_CELL_SI_KEYS", '"' + si.replace('"', '\\"') + '"'))
    return re.sub(r"n_rb_dl: \d+", "n_rb_dl: %d" % n_rb, keys)


STOP = re.compile(r"Engine stopped: (\d+) TTIs in (\d+) ms, (\d+) completions dropped"
                  r"(?:, (\d+) late TTIs)?")


def default_program():
    for isa in ("avx2", "sse4_1"):
        p = os.path.join(SOURCE, "build", "bin", "norvex-" + isa)
        if os.access(p, os.X_OK):
            return p
    return os.path.join(SOURCE, "build", "bin", "norvex-sse4_1")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", default=default_program())
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--n-rb", type=int, default=100, help="cell bandwidth of the generated"
                    " configuration, RBs")
    ap.add_argument("--config", help="configuration file (its log_options should keep"
                    " phy.level at info or above for the counts)")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="late_tti_")
    log = os.path.join(work, "enb.log")
    if args.config:
        cfg = args.config
    else:
        cfg = os.path.join(work, "enb.cfg")
        with open(cfg, "w") as f:
            f.write("{log_options: 'all.level=warn,phy.level=info', log_filename: '%s',"
                    " rf_driver: {name: 'dummy'},%s}\n" % (log, test_config_keys(args.n_rb)))
    proc = subprocess.Popen([args.program, "-n", cfg], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
    t0 = time.monotonic()
    while time.monotonic() - t0 < args.seconds and proc.poll() is None:
        time.sleep(0.2)
    if proc.poll() is not None:
        out, err = proc.communicate()
        sys.stderr.write(err.decode(errors="replace"))
        sys.exit("the program ended by itself with status %d" % proc.returncode)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        sys.exit("the program ended with status %d" % proc.returncode)
    path = log if not args.config else None
    text = open(path).read() if path else ""
    m = STOP.search(text)
    if not m:
        sys.exit("no engine summary in %s (is phy.level at info?)" % (path or "the log"))
    ttis, ms, dropped = int(m.group(1)), int(m.group(2)), int(m.group(3))
    late = m.group(4)
    print("run:                  %.1f s" % args.seconds)
    print("TTIs:                 %d in %d ms (%.3f per ms)" % (ttis, ms, ttis / ms if ms else 0))
    print("completions dropped:  %d" % dropped)
    print("late TTIs:            %s" % (late if late is not None else "not counted"))


if __name__ == "__main__":
    main()
