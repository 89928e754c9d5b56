#!/usr/bin/python3
"""Mutated configurations through the program's dry run: byte flips,
truncation, deleted and repeated lines, huge numbers, deep nesting, bad
includes and stray tokens. Every run must end by itself (no hang within the
time-out) with one of the program's statuses (0, 1 or 10): no signal, no
sanitizer report.

usage: config_mutation_check.py NORVEX_BINARY CONFIG CASES [SEED] [JOBS]
The CI runs a small sample; a long run (thousands of cases, under ASan) is
run by hand.
"""
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 10
TOKENS = ["{", "}", "[", "]", ",", ":", "'", '"', "`", "${", "/*", "*/", "//", "\\u",
          "\\ud83d", "0x", "1e999", "-1e400", "NaN", "#if 1\n", "#else\n", "#endif\n",
          "#define X X\n", "#undef COM_ADDR\n", "#include\n", "null", "true", "[]", "{}",
          "\xff\xfe", "\x00", "9" * 400, "-" * 50, "I*I", "1/0", "'x' + 'y'", "$"]
INCLUDES = ['#include "/dev/zero"\n', '#include "/tmp"\n', '#include "/nonexistent"\n',
            '#include "%SELF%"\n', '#include "/dev/urandom"\n', '#include "/proc/self/mem"\n',
            '  include "/dev/zero",\n', '  include "/etc/passwd",\n']


def mutate(text, rng, self_path):
    lines = text.split("\n")
    kind = rng.randrange(9)
    if kind == 0:  # byte flips
        b = bytearray(text.encode("latin-1"))
        for _ in range(rng.randint(1, 8)):
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        return bytes(b)
    if kind == 1:  # truncation
        return text.encode("latin-1")[:rng.randrange(len(text))]
    if kind == 2:  # deleted lines
        for _ in range(rng.randint(1, 5)):
            del lines[rng.randrange(len(lines))]
    elif kind == 3:  # repeated lines
        for _ in range(rng.randint(1, 5)):
            i = rng.randrange(len(lines))
            lines[i:i] = [lines[i]] * rng.randint(1, 50)
    elif kind == 4:  # huge numbers
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(lines))
            num = rng.choice(["1" + "0" * rng.randint(10, 400), "-9e308", "1e309",
                              "0x" + "f" * rng.randint(8, 40), "0" + "7" * 30,
                              str(2 ** rng.randint(31, 70)), "-" + str(2 ** 63)])
            lines[i] = "".join(num if c.isdigit() else c for c in lines[i])
    elif kind == 5:  # deep nesting
        depth = rng.choice([100, 1000, 5000, 100000])
        open_, close = rng.choice([("[", "]"), ("{a:", "}"), ("(", ")")])
        i = rng.randrange(1, len(lines))
        lines.insert(i, "  deep: " + open_ * depth + "1" + close * depth + ",")
    elif kind == 6:  # bad includes
        inc = rng.choice(INCLUDES).replace("%SELF%", self_path)
        i = rng.randrange(len(lines))
        lines.insert(i, inc.rstrip("\n"))
    else:  # stray tokens
        out = text
        for _ in range(rng.randint(1, 6)):
            i = rng.randrange(len(out) + 1)
            out = out[:i] + rng.choice(TOKENS) + out[i:]
        return out.encode("latin-1", "replace")
    return "\n".join(lines).encode("latin-1", "replace")


def run_case(binary, path):
    env = dict(os.environ)
    # Sanitizer reports get their own status, apart from the program's.
    env["ASAN_OPTIONS"] = "exitcode=99:detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    env["UBSAN_OPTIONS"] = "exitcode=99:halt_on_error=1:" + env.get("UBSAN_OPTIONS", "")
    try:
        r = subprocess.run([binary, "-d", "-D", 'COM_ADDR="127.0.0.1:0"', path],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                           env=env)
    except subprocess.TimeoutExpired:
        return "hang", b""
    err = r.stderr
    if r.returncode not in (0, 1, 10) or b"Sanitizer" in err or b"runtime error" in err:
        return "crash:%d" % r.returncode, err[-3000:]
    return "status:%d" % r.returncode, b""


def main():
    binary, config, cases = sys.argv[1], sys.argv[2], int(sys.argv[3])
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    jobs = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    text = open(config, encoding="latin-1").read()
    tmp = tempfile.mkdtemp(prefix="norvex_mut_")
    counts = {}
    bad = []
    try:
        rng = random.Random(seed)
        paths = []
        for n in range(cases):
            path = os.path.join(tmp, "case%05d.cfg" % n)
            with open(path, "wb") as f:
                f.write(mutate(text, rng, path))
            paths.append(path)
        with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
            for path, (result, err) in zip(paths, ex.map(lambda p: run_case(binary, p), paths)):
                counts[result] = counts.get(result, 0) + 1
                if result == "hang" or result.startswith("crash"):
                    keep = path + "." + result.replace(":", "_")
                    shutil.copy(path, os.path.join(tempfile.gettempdir(),
                                                   os.path.basename(keep)))
                    bad.append((path, result, err))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("cases: %d, seed %d: %s" % (cases, seed, ", ".join(
        "%s %d" % kv for kv in sorted(counts.items()))))
    for path, result, err in bad:
        print("%s: %s (kept in %s)\n%s" % (os.path.basename(path), result,
                                           tempfile.gettempdir(),
                                           err.decode("utf-8", "replace")))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
