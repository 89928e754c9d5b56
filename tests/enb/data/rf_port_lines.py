#!/usr/bin/python3
"""Runs the base-station program in dry-run mode on two-cell and sub-band
configurations and checks its "RF%d:" lines against centre frequencies and
spans computed here from the EARFCNs (TS 36.101 5.7.3: F = F_low +
0.1 (N - N_Offs) MHz, band table given as the second argument) and the cells'
bandwidths (N_RB x 180 kHz).

Usage: rf_port_lines.py PROGRAM BANDS_FILE WORKDIR. Prints OK, or the
mismatches and exits with 1.
"""
import os
import re
import subprocess
import sys
from fractions import Fraction

PROGRAM, BANDS, WORK = sys.argv[1:4]

HEAD = """{log_options: 'all.level=warn', log_filename: '%s/enb.log', gtp_addr: '127.0.1.1:0', gtp_socket_size: 65536,
 enb_id: 1, mme_list: [{mme_addr: '127.0.1.100'}], rf_driver: {name: 'dummy'},
 tx_gain: 90, rx_gain: 60,
 cell_default: {cyclic_prefix: 'normal', cipher_algo_pref: [], integ_algo_pref: [],
  pdsch_dedicated: {}, n_id_cell: 1, root_sequence_index: 1, tac: 1, plmn_list: ['00101'],
  phich_duration: 'normal', phich_resource: '1', pusch_dedicated: {beta_offset_ack_index: 9,
  beta_offset_ri_index: 6, beta_offset_cqi_index: 6}, pusch_msg3_mcs: 0, si_coderate: 0.2,
  si_pdcch_format: 2, n_symb_cch: 0, sr_period: 20, prach_freq_offset: -1,
  srs_dedicated: {srs_period: 80, srs_bandwidth: 1, srs_hopping_bandwidth: 0,
  srs_bandwidth_config: 7}, inactivity_timer: 10000, initial_cqi: 3, forced_cqi: 15,
  mac_config: {ul_max_harq_tx: 5, dl_max_harq_tx: 5},
  si_window_length: 40, si_value_tag: 0, intra_freq_reselection: true, q_rx_lev_min: -70,
  sib_sched_list: [{filename: '%s', si_periodicity: 16}],
  drb_config: [{qci: 9, rlc_config: {ul_am: {t_PollRetransmit: 80, pollPDU: 64, pollByte: 125,
   maxRetxThreshold: 32}, dl_am: {t_Reordering: 80, t_StatusProhibit: 60}},
   pdcp_config: {discardTimer: 0, statusReportRequired: true},
   logical_channel_config: {priority: 11, prioritisedBitRate: 8, bucketSizeDuration: 300,
   logicalChannelGroup: 3}}]},
"""
SIB_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'config',
                        'sib23.asn')

bands = []
for line in open(BANDS):
    f = line.split('#')[0].split()
    if f:
        bands.append([int(x) for x in f])


def dl_freq(n):
    """DL carrier (Hz) and band of a DL EARFCN."""
    for b, fdl, odl, dmin, dmax, ful, oul, umin, umax in bands:
        if dmin <= n <= dmax:
            return (Fraction(fdl) + Fraction(n - odl, 10)) * 10**6, b, (b, n - odl)
    raise ValueError(n)


def ul_freq(n):
    for b, fdl, odl, dmin, dmax, ful, oul, umin, umax in bands:
        if dmin <= n <= dmax:
            # The paired uplink channel keeps the offset into the band.
            return (Fraction(ful) + Fraction(n - odl, 10)) * 10**6
    raise ValueError(n)


# Each case: the cells (EARFCN, RB, antennas) of port 0, and port keys.
CASES = [
    ("two cells band 3", [(1250, 50, 1), (1450, 50, 1)], ""),
    ("two cells band 1", [(100, 25, 2), (300, 100, 2)], ""),
    ("two cells band 7 uneven", [(2800, 15, 1), (3050, 75, 1)], ""),
    ("sub-bands", [(3350, 50, 2)], "n_subband: 2, sample_rate: 61.44, guard_band_ratio: 0.05"),
    ("four sub-bands", [(3350, 25, 1)], "n_subband: 4, sample_rate: 30.72"),
]

failures = []
os.makedirs(WORK, exist_ok=True)
for name, cells, port_keys in CASES:
    items = ", ".join("{cell_id: %d, dl_earfcn: %d, n_rb_dl: %d, n_antenna_dl: %d, n_antenna_ul: %d}"
                      % (i + 1, e, rb, a, a) for i, (e, rb, a) in enumerate(cells))
    text = HEAD % (WORK, SIB_FILE) + " cell_list: [%s],\n %s\n}\n" % (items, port_keys)
    path = os.path.join(WORK, "rf.cfg")
    open(path, "w").write(text)
    p = subprocess.run([PROGRAM, "-d", path], capture_output=True, text=True)
    m = re.search(r"^RF0: sample_rate=([0-9.]+) MHz dl_freq=([0-9.]+) MHz ul_freq=([0-9.]+) MHz "
                  r"\(band (\d+)\) dl_ant=(\d+) ul_ant=(\d+)(.*)$", p.stdout, re.M)
    # The LTE modulator serves single-band streams only: a port split into
    # sub-bands is refused when its cell's modulator is created, after the
    # RF line was printed.
    refused_mod = "n_subband" in port_keys and p.returncode == 1 and p.stderr == "lte_dl_mod_init\n"
    if (p.returncode != 0 and not refused_mod) or not m:
        failures.append("%s: status %d, out %r, err %r" % (name, p.returncode, p.stdout, p.stderr))
        continue
    rate, dl, ul = float(m.group(1)), float(m.group(2)), float(m.group(3))
    f_dl = [dl_freq(e)[0] for e, rb, a in cells]
    f_ul = [ul_freq(e) for e, rb, a in cells]
    band = dl_freq(cells[-1][0])[1]
    c_dl = int(sum(f_dl) / len(f_dl))
    c_ul = int(sum(f_ul) / len(f_ul))
    half = [Fraction(rb * 180000, 2) for e, rb, a in cells]
    span = max(max(abs(f + h - c), abs(f - h - c))
               for fs, c in ((f_dl, c_dl), (f_ul, c_ul)) for f, h in zip(fs, half))
    n_sub = 1
    extra = re.search(r"n_subband: (\d+)", port_keys)
    if extra:
        n_sub = int(extra.group(1))
    ant = max(a for e, rb, a in cells) * n_sub
    want = (c_dl / 1e6, c_ul / 1e6)
    if "%0.3f" % want[0] != m.group(2) or "%0.3f" % want[1] != m.group(3):
        failures.append("%s: centres %s %s, expected %0.3f %0.3f" % (name, m.group(2), m.group(3),
                                                                   want[0], want[1]))
    if int(m.group(4)) != band:
        failures.append("%s: band %s, expected %d" % (name, m.group(4), band))
    if int(m.group(5)) != ant or int(m.group(6)) != ant:
        failures.append("%s: antennas %s/%s, expected %d" % (name, m.group(5), m.group(6), ant))
    # A complex baseband stream must be at least as wide as the span it carries.
    if rate * 1e6 * n_sub < 2 * span:
        failures.append("%s: sample rate %s MHz below the span %s Hz" % (name, rate, 2 * span))
    if n_sub > 1:
        # Sub-bands: guard g subcarriers of 15 kHz at each edge, g the
        # multiple of 8 nearest to rate x ratio / 15 kHz; the sub-bands side
        # by side, centred on the port.
        ratio = Fraction(re.search(r"guard_band_ratio: ([0-9.]+)", port_keys).group(1)) \
            if "guard_band_ratio" in port_keys else Fraction(1, 10)
        fs = int(round(rate * 1e6))
        g = int(fs * ratio / 15000)
        g = (g + 4) // 8 * 8
        width = fs // 15000 - 2 * g
        offsets = [(width * i - (n_sub - 1) * (width // 2)) * 15000 for i in range(n_sub)]
        bw = fs - 2 * g * 15000
        tail = " subband_freq_offsets=%s MHz dl_bw=%0.1f MHz ul_bw=%0.1f MHz" % (
            " ".join("%0.3f" % (o / 1e6) for o in offsets), bw / 1e6, bw / 1e6)
        if m.group(7) != tail:
            failures.append("%s: %r, expected %r" % (name, m.group(7), tail))
    elif m.group(7):
        failures.append("%s: unexpected %r" % (name, m.group(7)))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("OK")
