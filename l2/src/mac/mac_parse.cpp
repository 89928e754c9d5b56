// Uplink MAC PDU parser (TS 36.321 and TS 38.321 clause 6.1.2), the C-RNTI
// lookups and the buffer-size tables.
#include "mac_internal.h"

#include <stdarg.h>
#include <string.h>

/* ---- Buffer-size tables ----
 *
 * Upper bound of each index, bytes. Computed from the tables' definitions:
 * index k of the geometric tables is ceil(Bmin * (Bmax / Bmin)^((k - 1) / N))
 * with Bmin = 10 and (Bmax, N) = (150000, 61), (3000000, 61), (150000, 29);
 * the 8-bit NR table is 9 + k up to index 11, then ceil(10 * r^k) with
 * r = (81338368 / 10)^(1 / 253). The open top index counts as 100000000,
 * the reserved NR index 255 as 0.
 */
static const int32_t kBsrLte[64] = {
        0,     10,    12,    14,    17,    19,     22,     26,     31,        36,    42,
        49,    57,    67,    78,    91,    107,    125,    146,    171,       200,   234,
        274,   321,   376,   440,   515,   603,    706,    826,    967,       1132,  1326,
        1552,  1817,  2127,  2490,  2915,  3413,   3995,   4677,   5476,      6411,  7505,
        8787,  10287, 12043, 14099, 16507, 19325,  22624,  26487,  31009,     36304, 42502,
        49759, 58255, 68201, 79846, 93479, 109439, 128125, 150000, 100000000,
};
static const int32_t kBsrLteExt[64] = {
        0,       10,      13,      16,        19,     23,     29,     35,      43,      53,
        65,      80,      98,      120,       147,    181,    223,    274,     337,     414,
        509,     625,     769,     945,       1162,   1429,   1757,   2161,    2657,    3267,
        4017,    4940,    6074,    7469,      9185,   11294,  13888,  17077,   20999,   25822,
        31752,   39045,   48012,   59039,     72598,  89272,  109774, 134986,  165989,  204111,
        250990,  308634,  379519,  466683,    573866, 705666, 867737, 1067031, 1312097, 1613447,
        1984009, 2439678, 3000000, 100000000,
};
static const int32_t kBsrNr5[32] = {
        0,     10,    14,    20,    28,    38,    53,    74,     102,    142,       198,
        276,   384,   535,   745,   1038,  1446,  2014,  2806,   3909,   5446,      7587,
        10570, 14726, 20516, 28581, 39818, 55474, 77284, 107669, 150000, 100000000,
};
static const int32_t kBsrNr8[256] = {
        0,        10,       11,        12,       13,       14,       15,       16,       17,
        18,       19,       20,        22,       23,       25,       26,       28,       30,
        32,       34,       36,        38,       40,       43,       46,       49,       52,
        55,       59,       62,        66,       71,       75,       80,       85,       91,
        97,       103,      110,       117,      124,      132,      141,      150,      160,
        170,      181,      193,       205,      218,      233,      248,      264,      281,
        299,      318,      339,       361,      384,      409,      436,      464,      494,
        526,      560,      597,       635,      677,      720,      767,      817,      870,
        926,      987,      1051,      1119,     1191,     1269,     1351,     1439,     1532,
        1631,     1737,     1850,      1970,     2098,     2234,     2379,     2533,     2698,
        2873,     3059,     3258,      3469,     3694,     3934,     4189,     4461,     4751,
        5059,     5387,     5737,      6109,     6506,     6928,     7378,     7857,     8367,
        8910,     9488,     10104,     10760,    11458,    12202,    12994,    13838,    14736,
        15692,    16711,    17795,     18951,    20181,    21491,    22885,    24371,    25953,
        27638,    29431,    31342,     33376,    35543,    37850,    40307,    42923,    45709,
        48676,    51836,    55200,     58784,    62599,    66663,    70990,    75598,    80505,
        85730,    91295,    97221,     103532,   110252,   117409,   125030,   133146,   141789,
        150992,   160793,   171231,    182345,   194182,   206786,   220209,   234503,   249725,
        265935,   283197,   301579,    321155,   342002,   364202,   387842,   413018,   439827,
        468377,   498780,   531156,    565634,   602350,   641449,   683087,   727427,   774645,
        824928,   878475,   935498,    996222,   1060888,  1129752,  1203085,  1281179,  1364342,
        1452903,  1547213,  1647644,   1754595,  1868488,  1989774,  2118933,  2256475,  2402946,
        2558924,  2725027,  2901912,   3090279,  3290873,  3504487,  3731968,  3974215,  4232186,
        4506902,  4799451,  5110989,   5442750,  5796046,  6172275,  6572925,  6999582,  7453933,
        7937777,  8453028,  9001725,   9586039,  10208280, 10870913, 11576557, 12328006, 13128233,
        13980403, 14887889, 15854280,  16883401, 17979324, 19146385, 20389201, 21712690, 23122088,
        24622972, 26221280, 27923336,  29735875, 31666069, 33721553, 35910462, 38241455, 40723756,
        43367187, 46182206, 49179951,  52372284, 55771835, 59392055, 63247269, 67352729, 71724679,
        76380419, 81338368, 100000000, 0,
};

const int32_t *
mac_bsr_table(int which, int *count)
{
    switch (which) {
    case MAC_BSR_LTE:
        *count = 64;
        return kBsrLte;
    case MAC_BSR_LTE_EXT:
        *count = 64;
        return kBsrLteExt;
    case MAC_BSR_NR_5:
        *count = 32;
        return kBsrNr5;
    case MAC_BSR_NR_8:
        *count = 256;
        return kBsrNr8;
    default:
        *count = 0;
        return nullptr;
    }
}

void
mac_rbs_log(Rbs *r, int level, const char *format, ...)
{
    LogCtx *log = r->init.log;
    if (!mac_log_on(log, LOG_LAYER_MAC, level))
        return;
    lte_log_start(log, LOG_LAYER_MAC, level);
    lte_log_set_ids(log, (int)r->init.log_id, -1, -1);
    va_list ap;
    va_start(ap, format);
    lte_vlog(log, format, ap);
    va_end(ap);
    lte_log_stop(log);
}

static void
ccch_up(Rbs *r, const uint8_t *data, int len)
{
    if (r->init.ccch_cb)
        r->init.ccch_cb(r->init.opaque, data, len);
}

/* ---- NR subheaders ---- */

bool
mac_nr_sub(const uint8_t *d, int len, int pos, MacNrSub *s)
{
    const int b = d[pos];
    const int lcid = b & 0x3f;
    s->f = (b >> 6) & 1;
    s->hdr = 1;
    if (b & 0x80) {
        s->code = MAC_NR_CODE_R1 + lcid;
        s->f = 0;
    } else if (lcid == 34) {
        if (pos + 2 > len)
            return false;
        s->code = MAC_NR_CODE_E1(d[pos + 1]);
        s->hdr = 2;
    } else if (lcid == 33) {
        if (pos + 3 > len)
            return false;
        s->code = MAC_NR_CODE_E2 + (d[pos + 1] << 8 | d[pos + 2]);
        s->hdr = 3;
    } else {
        s->code = lcid;
    }
    return true;
}

bool
mac_nr_ul_is_sdu(int code)
{
    return code <= 32 || code == 35 || code == 36 || code == 52 ||
           (code >= MAC_NR_CODE_E2 && code < MAC_NR_CODE_R1 + 8);
}

int
mac_nr_ul_size(const MacNrSub *s)
{
    const int c = s->code;
    if (c >= MAC_NR_CODE_R1) {
        int lcid = c - MAC_NR_CODE_R1;
        if (lcid >= 8)
            return MAC_SIZE_UNKNOWN;
        return lcid & 1 ? 8 : 6;
    }
    if (c >= MAC_NR_CODE_E2)
        return MAC_SIZE_L;
    if (c >= 64) {
        const int e = c - 64;
        switch (e) {
        case 221:
        case 252:
        case 254:
            return 4;
        case 231:
        case 243:
        case 244:
            return 3;
        case 245:
        case 247:
            return 2;
        case 222:
        case 238:
        case 253:
            return 1;
        case 242:
            return 0;
        default:
            return e < 219 ? MAC_SIZE_UNKNOWN : MAC_SIZE_L;
        }
    }
    switch (c) {
    case 0:
    case 36:
        return 8;
    case 35:
    case 52:
        return 6;
    case 48:
        return 4;
    case 44:
    case 53:
    case 57:
    case 58:
        return 2;
    case 49:
    case 59:
    case 61:
        return 1;
    case 55:
        return 0;
    case 43:
    case 45:
    case 50:
    case 51:
    case 54:
    case 56:
    case 60:
    case 62:
        return MAC_SIZE_L;
    default:
        return c >= 1 && c <= 32 ? MAC_SIZE_L : MAC_SIZE_UNKNOWN;
    }
}

// Size and payload offset of the subPDU at @p pos: 0, or -1 premature end,
// -2 unknown.
static int
nr_ul_payload(const uint8_t *d, int len, int pos, MacNrSub *s, int *off, int *size)
{
    if (!mac_nr_sub(d, len, pos, s))
        return -1;
    int sz = mac_nr_ul_size(s);
    int p = pos + s->hdr;
    if (sz == MAC_SIZE_UNKNOWN)
        return -2;
    if (sz == MAC_SIZE_L) {
        if (s->f) {
            if (p + 2 > len)
                return -1;
            sz = d[p] << 8 | d[p + 1];
            p += 2;
        } else {
            if (p + 1 > len)
                return -1;
            sz = d[p++];
        }
    }
    if (p + sz > len)
        return -1;
    *off = p;
    *size = sz;
    return 0;
}

// A multiple-entry PHR is recorded from this length on.
static void
set_phr(MacRxPdu *rx, int code, int off, int size)
{
    rx->phr_lcid = (int16_t)code;
    rx->phr_len = (uint8_t)(size > 255 ? 255 : size);
    rx->phr_offset = off;
}

static void
parse_nr(Rbs *r, MacRxPdu *rx, int *data, int *activity)
{
    const uint8_t *d = rx->data;
    const int len = rx->len;
    const int flags = r->mac_flags;
    int pos = rx->pos < 0 ? 0 : rx->pos;
    bool ce_seen = false;
    const char *err = nullptr;
    while (pos < len) {
        MacNrSub s;
        int off = 0, size = 0;
        if (!mac_nr_sub(d, len, pos, &s)) {
            err = "premature end of buffer; abort PDU decoding";
            break;
        }
        if (s.code == 63)
            break;
        const bool sdu = mac_nr_ul_is_sdu(s.code);
        if (sdu && ce_seen) {
            err = "MAC SDU found after MAC CE; abort PDU decoding";
            break;
        }
        int ret = nr_ul_payload(d, len, pos, &s, &off, &size);
        if (ret == -2) {
            err = "unknown LCID; abort PDU decoding";
            break;
        }
        if (ret < 0) {
            err = "premature end of buffer; abort PDU decoding";
            break;
        }
        if (!sdu)
            ce_seen = true;
        const uint8_t *p = d + off;
        const int c = s.code;
        if (c >= 1 && c <= 32) {
            *data |= rbs_rx_pdu(r, c, p, size, activity) != 0;
        } else if (c == 0 || c == 52) {
            ccch_up(r, p, size);
        } else if (c == 35 || c == 36 || c == MAC_NR_CODE_R1 + 4 || c == MAC_NR_CODE_R1 + 5) {
            if (flags & MAC_FLAG_REDCAP) {
                r->nr_ccch_class = 1;
                ccch_up(r, p, size);
            }
        } else if (c == MAC_NR_CODE_R1 + 0 || c == MAC_NR_CODE_R1 + 1 || c == MAC_NR_CODE_R1 + 6 ||
                   c == MAC_NR_CODE_R1 + 7) {
            if (flags & MAC_FLAG_EREDCAP) {
                r->nr_ccch_class = 2;
                ccch_up(r, p, size);
            }
        } else if (c == MAC_NR_CODE_R1 + 2 || c == MAC_NR_CODE_R1 + 3) {
            ccch_up(r, p, size);
        } else if (c == 44) {
            rx->ta_report = (int16_t)((p[0] << 8 | p[1]) & 0x3fff);
        } else if (c == 54) {
            if (size > 5)
                set_phr(rx, c, off, size);
        } else if (c == 56) {
            if (size > 2)
                set_phr(rx, c, off, size);
        } else if (c == 57) {
            set_phr(rx, c, off, 2);
        } else if (c == 59 || c == 61) {
            for (int i = 0; i < RB_LCG_MAX; i++)
                rx->lcg_buffer_size[i] = c == 59 ? -1 : 0;
            rx->lcg_buffer_size[p[0] >> 5] = kBsrNr5[p[0] & 31];
            rx->bsr_received = 1;
        } else if (c == 60) {
            if (size) {
                const int bitmap = p[0];
                int k = 1;
                for (int i = 0; i < RB_LCG_MAX; i++)
                    rx->lcg_buffer_size[i] = 0;
                for (RbLcg *g = r->lcg_list; g; g = g->next) {
                    if (g->index >= RB_LCG_MAX || !(bitmap & (1 << g->index)))
                        continue;
                    rx->lcg_buffer_size[g->index] = k < size ? kBsrNr8[p[k++]] : -1;
                }
                rx->bsr_received = 1;
            }
        } else if (c == 62) {
            if (size) {
                const int bitmap = p[0];
                int32_t v[RB_LCG_MAX];
                int k = 1;
                bool complete = true;
                for (int i = 0; i < RB_LCG_MAX; i++) {
                    if (!(bitmap & (1 << i))) {
                        v[i] = 0;
                    } else if (k < size) {
                        v[i] = kBsrNr8[p[k++]];
                    } else {
                        complete = false;
                        break;
                    }
                }
                if (complete) {
                    memcpy(rx->lcg_buffer_size, v, sizeof(v));
                    rx->bsr_received = 1;
                }
            }
        }
        pos = off + size;
        if (rx->stop && *rx->stop) {
            rx->pos = pos;
            return;
        }
    }
    if (err)
        mac_rbs_log(r, LOG_LEVEL_WARN, "%s", err);
    rx->pos = len;
}

/* ---- LTE subheaders ---- */

int
mac_lte_ul_size(int lcid)
{
    if (lcid <= 13 || lcid == 16 || (lcid >= 22 && lcid <= 25))
        return MAC_SIZE_L;
    switch (lcid) {
    case 15:
    case 20:
    case 27:
        return 2;
    case 18:
        return 4;
    case 30:
        return 3;
    case 21:
    case 31:
        return 0;
    default: // 14, 17, 19, 26, 28, 29
        return 1;
    }
}

struct LteSub {
    int lcid;  ///< 5-bit field
    int elcid; ///< LCID with the extension (32 and above), else lcid
    int size;  ///< payload bytes; -1 for the last (rest of the PDU)
};

#define LTE_MAX_SUBHEADERS 64

// Pass 1: subheaders. @return their count, -1 when malformed; *end = first
// payload byte.
static int
lte_subheaders(const uint8_t *d, int len, bool f2_allowed, bool ext_lcid, LteSub *subs, int *end)
{
    int off = 0, n = 0;
    while (off < len) {
        if (n == LTE_MAX_SUBHEADERS)
            return -1;
        const int b = d[off++];
        LteSub *s = &subs[n++];
        s->lcid = b & 31;
        s->elcid = s->lcid;
        const bool e = b & 0x20;
        const bool f2 = f2_allowed && (b & 0x40);
        if (s->lcid == 16 && ext_lcid) {
            if (off >= len)
                return -1;
            s->elcid = 32 + (d[off++] & 0x3f);
        }
        if (!e) {
            s->size = -1;
            break;
        }
        int sz = mac_lte_ul_size(s->lcid);
        if (sz == MAC_SIZE_L) {
            if (f2) {
                if (off + 2 > len)
                    return -1;
                sz = d[off] << 8 | d[off + 1];
                off += 2;
            } else {
                if (off + 1 > len)
                    return -1;
                if (d[off] & 0x80) {
                    if (off + 2 > len)
                        return -1;
                    sz = (d[off] & 0x7f) << 8 | d[off + 1];
                    off += 2;
                } else {
                    sz = d[off++];
                }
            }
        }
        s->size = sz;
    }
    *end = off;
    return n;
}

static void
lte_bsr_short(MacRxPdu *rx, const int32_t *table, int v, bool truncated)
{
    for (int i = 0; i < 4; i++)
        rx->lcg_buffer_size[i] = truncated ? -1 : 0;
    rx->lcg_buffer_size[v >> 6] = table[v & 63];
    rx->bsr_received = 1;
}

static void
parse_lte(Rbs *r, MacRxPdu *rx, int *data, int *activity)
{
    const uint8_t *d = rx->data;
    const int len = rx->len;
    const int flags = r->mac_flags;
    const int32_t *bsr = flags & MAC_FLAG_EXT_BSR ? kBsrLteExt : kBsrLte;
    LteSub subs[LTE_MAX_SUBHEADERS];
    int off = 0;
    int n = lte_subheaders(d, len, flags & MAC_FLAG_L16, r->mac_flags2 & RBS_MAC_FLAG_EXT_LCID,
                           subs, &off);
    if (n < 0)
        return;
    for (int i = 0; i < n; i++) {
        const LteSub *s = &subs[i];
        const bool last = s->size < 0;
        int size = last ? len - off : s->size;
        int lcid = s->elcid;
        const bool ccch = lcid == 0 || (lcid == 13 && (flags & MAC_FLAG_CCCH_LCID13));
        // NB-IoT: a data volume and power headroom octet precedes the CCCH
        // SDU, outside its L field.
        if (ccch && r->nb_iot && !last)
            size += 1;
        if (size < 0 || off + size > len)
            return;
        const uint8_t *p = d + off;
        if ((lcid >= 1 && lcid <= 10) || lcid >= 32) {
            *data |= rbs_rx_pdu(r, lcid, p, size, activity) != 0;
        } else if (ccch) {
            ccch_up(r, p, size);
        } else if (lcid == 11) {
            if (flags & MAC_FLAG_CCCH_LCID11) {
                r->ccch_lcid11 = 1;
                ccch_up(r, p, size);
            }
        } else if (lcid == 12) {
            if (flags & MAC_FLAG_CCCH_LCID12)
                ccch_up(r, p, size);
        } else if (lcid == 15) {
            if (size >= 2)
                rx->ta_report = (int16_t)((p[0] << 8 | p[1]) & 0x3fff);
        } else if (lcid == 17) {
            if (size >= 1)
                rx->as_rai = (uint8_t)(p[0] >> 6);
        } else if (lcid == 24) {
            if (size >= 5)
                set_phr(rx, lcid, off, size);
        } else if (lcid == 25) {
            if (size >= 2)
                set_phr(rx, lcid, off, size);
        } else if (lcid == 26) {
            if (size >= 1)
                set_phr(rx, lcid, off, 1);
        } else if (lcid == 28 || lcid == 29) {
            if (size >= 1)
                lte_bsr_short(rx, bsr, p[0], lcid == 28);
        } else if (lcid == 30) {
            if (size >= 3) {
                rx->lcg_buffer_size[0] = bsr[p[0] >> 2];
                rx->lcg_buffer_size[1] = bsr[(p[0] & 3) << 4 | p[1] >> 4];
                rx->lcg_buffer_size[2] = bsr[(p[1] & 15) << 2 | p[2] >> 6];
                rx->lcg_buffer_size[3] = bsr[p[2] & 63];
                rx->bsr_received = 1;
            }
        }
        off += size;
    }
}

void
mac_parse_pdu(Rbs *r, MacRxPdu *rx)
{
    rx->bsr_received = 0;
    rx->ta_report = -1;
    rx->phr_lcid = 0;
    rx->as_rai = 0;
    rx->data_received = 0;
    rx->activity = 0;
    if (!rx->data || rx->len <= 0) {
        rx->pos = rx->len > 0 ? rx->len : 0;
        return;
    }
    LogCtx *log = r->init.log;
    int data = 0, activity = 0;
    if (r->rat == MAC_RAT_NR) {
        if (rx->pos <= 0 && mac_log_on(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG)) {
            const bool mtch = r->rb_list && r->rb_list->type == RB_TYPE_MRB;
            mac_print_pdu_nr(log, r, mtch ? MAC_PDU_KIND_MTCH : MAC_PDU_KIND_UL, rx->data, rx->len,
                             rx->log_cell);
        }
        parse_nr(r, rx, &data, &activity);
    } else {
        if (mac_log_on(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG)) {
            lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
            lte_log_set_ids(log, (int)r->init.log_id, 1, rx->log_cell);
            mac_print_pdu_lte(log, rx->data, rx->len, MAC_PDU_KIND_UL, r->nb_iot,
                              r->mac_flags & MAC_FLAG_EXT_BSR);
            lte_log_stop(log);
        }
        parse_lte(r, rx, &data, &activity);
    }
    // Also after a PDU cut short: what the bearers accepted is passed up now
    // rather than waiting for the next PDU.
    if (data) {
        rbs_rx_batch_end(r);
        rx->data_received = 1;
        rx->activity = (uint8_t)(activity != 0);
    }
}

/* ---- Lookups before the UE is known ---- */

int
mac_find_crnti(const uint8_t *d, int len)
{
    if (!d || len <= 0)
        return -1;
    int off = 0, payload = 0, crnti = -1;
    while (off < len) {
        const int b = d[off++];
        const int lcid = b & 31;
        if (lcid == 27)
            crnti = payload;
        if (!(b & 0x20))
            break;
        int sz = mac_lte_ul_size(lcid);
        if (sz == MAC_SIZE_L) {
            if (b & 0x40) {
                if (off + 2 > len)
                    return -1;
                sz = d[off] << 8 | d[off + 1];
                off += 2;
            } else {
                if (off + 1 > len)
                    return -1;
                if (d[off] & 0x80) {
                    if (off + 2 > len)
                        return -1;
                    sz = (d[off] & 0x7f) << 8 | d[off + 1];
                    off += 2;
                } else {
                    sz = d[off++];
                }
            }
        }
        payload += sz;
    }
    if (crnti < 0 || (int64_t)off + crnti + 2 > len)
        return -1;
    return d[off + crnti] << 8 | d[off + crnti + 1];
}

int
mac_find_crnti_nr(const uint8_t *d, int len)
{
    if (!d)
        return -1;
    int pos = 0;
    while (pos < len) {
        MacNrSub s;
        int off = 0, size = 0;
        if (nr_ul_payload(d, len, pos, &s, &off, &size) < 0)
            return -1;
        if (s.code == 58)
            return size == 2 ? d[off] << 8 | d[off + 1] : -1;
        if (!mac_nr_ul_is_sdu(s.code) || s.code == 63)
            return -1;
        pos = off + size;
    }
    return -1;
}

int
mac_check_msg3_ccch_nr(Rbs *r, const uint8_t *d, int len, int *size)
{
    if (!d || len < 1)
        return -1;
    const int b = d[0];
    const int lcid = b & 0x3f;
    const bool r1 = b & 0x80;
    const int flags = r->mac_flags;
    int sz, cls = 0;
    if ((!r1 && lcid == 52) || (r1 && lcid == 2)) {
        sz = 6;
    } else if ((!r1 && lcid == 0) || (r1 && lcid == 3)) {
        sz = 8;
    } else if (((!r1 && lcid == 35) || (r1 && lcid == 4)) && (flags & MAC_FLAG_REDCAP)) {
        sz = 6;
        cls = 1;
    } else if (((!r1 && lcid == 36) || (r1 && lcid == 5)) && (flags & MAC_FLAG_REDCAP)) {
        sz = 8;
        cls = 1;
    } else if (r1 && (lcid == 0 || lcid == 6) && (flags & MAC_FLAG_EREDCAP)) {
        sz = 6;
        cls = 2;
    } else if (r1 && (lcid == 1 || lcid == 7) && (flags & MAC_FLAG_EREDCAP)) {
        sz = 8;
        cls = 2;
    } else {
        return -1;
    }
    if (cls)
        r->nr_ccch_class = (uint8_t)cls;
    if (size)
        *size = sz;
    return len - 1 >= sz ? 1 : -1;
}
