# Independent model of the NB-IoT broadcast schedule: SIB1-NB subframes
# (TS 36.213 16.4.1.3, Table 16.4.1.3-3: subframe 4 of every other frame in
# 16 consecutive frames, NRep repetitions spread over 256 frames, first
# repetition placed by the PCI) and the SI windows (TS 36.331 5.2.3a: the
# window of the n-th message starts in the frame where
# (H-SFN x 1024 + SFN) mod T = FLOOR(x / 10) + si-RadioFrameOffset, x = (n - 1) w;
# a transport block of 2 or 8 valid DL subframes from subframe 0 of every
# si-RepetitionPattern-th frame of the window; valid: the DL bitmap, not
# NPBCH (subframe 0), NPSS (5), NSSS (9 of even frames) nor SIB1-NB).
#
# Arguments: pci nrep window_ms offset bitmap40 first_hfn n_hfn then one
# "period:repetition:nsf" per SI message (frames, frames, subframes).
# Prints "abs kind index" for every subframe carrying SIB1-NB (index -1) or
# an SI message: kind S for the first subframe of a transport block, C else.
#
# "refresh pci nrep": the (H-SFN, SFN) of every SIB1-NB transmission that
# starts a 4096-frame SIB1-NB period over all 1024 hyperframes (the
# hyperSFN-MSB changes only there: H-SFN mod 4 = 0, first repetition).
import sys


def refresh(pci, nrep):
    start = {4: [0, 16, 32, 48][pci % 4], 8: [0, 16][pci % 2], 16: [0, 1][pci % 2]}[nrep]
    for h in range(0, 1024, 4):
        print("%d %d" % (h, start))


def main():
    a = sys.argv[1:]
    if a[0] == "refresh":
        refresh(int(a[1]), int(a[2]))
        return
    pci, nrep, win_ms, offset = int(a[0]), int(a[1]), int(a[2]), int(a[3])
    bitmap = a[4]
    first_hfn, n_hfn = int(a[5]), int(a[6])
    msgs = [tuple(int(v) for v in m.split(":")) for m in a[7:]]

    start = {4: [0, 16, 32, 48][pci % 4], 8: [0, 16][pci % 2], 16: [0, 1][pci % 2]}[nrep]
    spacing = 256 // nrep
    sib1 = {}  # frame mod 256 -> position in the repetition
    for k in range(nrep):
        s = start + k * spacing
        for j in range(8):
            sib1[(s + 2 * j) % 256] = j

    def valid(f, sf):
        if bitmap[(f % 4) * 10 + sf] != "1":
            return False
        if sf in (0, 5) or (sf == 9 and f % 2 == 0):
            return False
        if sf == 4 and (f % 256) in sib1:
            return False
        return True

    w = win_ms // 10
    out = []
    for h in range(first_hfn, first_hfn + n_hfn):
        hh = h % 1024
        tb_left = 0
        for f in range(1024):
            x = hh * 1024 + f
            # SI: the message whose window holds the frame.
            cur = None
            for i, (period, rep, nsf) in enumerate(msgs):
                pos = x % period - (offset + i * w)
                if 0 <= pos < w:
                    cur = (i, pos, rep, nsf)
                    break
            for sf in range(10):
                a_sf = h * 10240 + f * 10 + sf
                if sf == 4 and (f % 256) in sib1:
                    j = sib1[f % 256]
                    out.append("%d %s -1" % (a_sf, "S" if j == 0 else "C"))
                    continue
                if cur is None:
                    continue
                i, pos, rep, nsf = cur
                if sf == 0 and pos % rep == 0:
                    tb_left = nsf
                    tb_sent = 0
                if tb_left > 0 and valid(f, sf):
                    out.append("%d %s %d" % (a_sf, "S" if tb_sent == 0 else "C", i))
                    tb_sent += 1
                    tb_left -= 1
            if cur is None:
                tb_left = 0
    sys.stdout.write("\n".join(out) + "\n")


main()
