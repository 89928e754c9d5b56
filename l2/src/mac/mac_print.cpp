// Log printers of MAC PDUs (TS 36.321, TS 38.321 clause 6.1.2), random
// access responses (clause 6.1.5) and MCH RLC headers.
#include "mac_internal.h"

#include <stdarg.h>
#include <string.h>

static uint32_t
be(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

void
mac_print_hex_field(LogCtx *log, const uint8_t *data, int len, const char *label)
{
    lte_log_printf(log, "%s:", label);
    for (int i = 0; i < len; i++)
        lte_log_printf(log, "%02x", data[i]);
    lte_log_printf(log, " ");
}

/* ---- NR ---- */

// How an element prints: a format taking the big-endian payload (fixed size
// from the format), a label for a hex field, or special handling (fmt null
// and label null).
struct CeFmt {
    int code;
    int size; ///< payload bytes, MAC_SIZE_L for an L field
    const char *fmt;
    const char *label;
};

#define E1(v) MAC_NR_CODE_E1(v)

static const CeFmt kNrDl[] = {
        {47, 2, nullptr, nullptr},
        {48, 2, "SP ZP CSI-RS Res Set AD:%04x ", nullptr},
        {49, 3, "PUCCH Spatial Rel AD:%06x ", nullptr},
        {50, MAC_SIZE_L, nullptr, "SRS AD"},
        {51, 2, "SP CSI Rep PUCCH AD:%04x ", nullptr},
        {52, 2, "TCI State Ind PUCCH:%04x ", nullptr},
        {53, MAC_SIZE_L, nullptr, "TCI State AD PDSCH"},
        {54, MAC_SIZE_L, nullptr, "ACSI Trig State Sel"},
        {55, MAC_SIZE_L, nullptr, "SP CSI-RS/CSI-IM Res Set AD"},
        {56, 1, "Dupl AD:%02x ", nullptr},
        {57, 4, "SCell AD:%08x ", nullptr},
        {58, 1, "SCell AD:%02x ", nullptr},
        {59, 0, "Long DRX ", nullptr},
        {60, 0, "DRX ", nullptr},
        {61, 1, nullptr, nullptr},
        {62, 6, nullptr, nullptr},
        {E1(216), MAC_SIZE_L, nullptr, "Aggr SP Pos SRS AD"},
        {E1(217), MAC_SIZE_L, nullptr, "Enh SP CSI reporting on PUCCH AD"},
        {E1(218), 3, "UECRI:%06x ", nullptr},
        {E1(219), MAC_SIZE_L, nullptr, "LTM Cell Switch Cmd"},
        {E1(220), MAC_SIZE_L, nullptr, "Candidate Cell TCI States AD"},
        {E1(221), 1, "PSI-based SDU Discard AD:%02x ", nullptr},
        {E1(222), MAC_SIZE_L, nullptr, "Enh Uni Joint TCI States AD"},
        {E1(223), MAC_SIZE_L, nullptr, "Enh Uni Sep TCI States AD"},
        {E1(224), MAC_SIZE_L, nullptr, "NCR Access Link Beam Ind"},
        {E1(225), 1, "NCR DL Backhaul Link Beam Ind:%02x ", nullptr},
        {E1(226), 1, "NCR UL Backhaul Link Beam Ind:%02x ", nullptr},
        {E1(227), MAC_SIZE_L, nullptr, "Serv Cell Set SRS TCI State Ind"},
        {E1(228), MAC_SIZE_L, nullptr, "SP/AP SRS TCI State Ind"},
        {E1(229), MAC_SIZE_L, nullptr, "BFD-RS Ind"},
        {E1(230), 1, nullptr, nullptr},
        {E1(231), MAC_SIZE_L, nullptr, "Enh SCell AD"},
        {E1(232), MAC_SIZE_L, nullptr, "Enh SCell AD"},
        {E1(233), MAC_SIZE_L, nullptr, "Unified TCI States AD"},
        {E1(234), MAC_SIZE_L, nullptr, "PUCCH Pwr Ctrl Set Upd Mult TRP PUCCH Rep"},
        {E1(235), MAC_SIZE_L, nullptr, "PUCCH Spatial Rel AD Mult TRP PUCCH Rep"},
        {E1(236), 3, "Enh TCI States Ind UE PDCCH:%06x ", nullptr},
        {E1(237), 1, "Pos Meas Gap AD:%02x ", nullptr},
        {E1(238), MAC_SIZE_L, nullptr, "PPW AD"},
        {E1(239), MAC_SIZE_L, nullptr, "DL Tx Pwr Adj"},
        {E1(240), MAC_SIZE_L, nullptr, "Timing Case Ind"},
        {E1(241), MAC_SIZE_L, nullptr, "Child IAB-DU Restrict Beam Ind"},
        {E1(242), 2, "Case-7 TA Offset:%04x ", nullptr},
        {E1(243), 3, "Prov Guard Symb Case-6 Timing:%06x ", nullptr},
        {E1(244), 3, "Prov Guard Symb Case-7 Timing:%06x ", nullptr},
        {E1(245), MAC_SIZE_L, nullptr, "Serv Cell Set SRS Spatial Rel Ind"},
        {E1(246), MAC_SIZE_L, nullptr, "PUSCH Pathloss Ref RS Upd"},
        {E1(247), 3, "SRS Pathloss Ref RS Upd:%06x ", nullptr},
        {E1(248), MAC_SIZE_L, nullptr, "Enh SP/AP SRS Spatial Rel Ind"},
        {E1(249), MAC_SIZE_L, nullptr, "Enh PUCCH Spatial Rel AD"},
        {E1(250), MAC_SIZE_L, nullptr, "Enh TCI States AD UE PDSCH"},
        {E1(251), 1, "Dupl RLC AD:%02x ", nullptr},
        {E1(252), 2, "Abs TA:%04x ", nullptr},
        {E1(253), MAC_SIZE_L, nullptr, "SP Pos SRS AD"},
        {E1(254), 4, "Prov Guard Symb:%08x ", nullptr},
        {E1(255), 2, "Timing Delta:%04x ", nullptr},
};

// Uplink: sizes from the parser's table.
static const CeFmt kNrUl[] = {
        {43, 0, nullptr, "TEBFR"},
        {44, 0, nullptr, nullptr},
        {45, 0, nullptr, "TSLBSR"},
        {48, 0, "LBT Fail:%08x ", nullptr},
        {49, 0, "LBT Fail:%02x ", nullptr},
        {50, 0, nullptr, "BFR"},
        {51, 0, nullptr, "TBFR"},
        {53, 0, nullptr, nullptr},
        {54, 0, nullptr, nullptr},
        {55, 0, "Config Grant Cnf ", nullptr},
        {56, 0, nullptr, nullptr},
        {57, 0, nullptr, nullptr},
        {58, 0, "CRNTI:%04x ", nullptr},
        {59, 0, nullptr, nullptr},
        {60, 0, nullptr, nullptr},
        {61, 0, nullptr, nullptr},
        {62, 0, nullptr, nullptr},
        {E1(219), 0, nullptr, "Enh ME PHR mult TRP STx2P"},
        {E1(220), 0, nullptr, "Enh ME PHR mult TRP STx2P"},
        {E1(221), 0, "Enh SE PHR mult TRP STx2P:%08x ", nullptr},
        {E1(222), 0, "Enh SE PHR mult TRP STx2P:%02x ", nullptr},
        {E1(223), 0, nullptr, "ME PHR assumed PUSCH"},
        {E1(224), 0, nullptr, "ME PHR assumed PUSCH"},
        {E1(225), 0, nullptr, "SE PHR assumed PUSCH"},
        {E1(226), 0, nullptr, "SL-PRS Res Req"},
        {E1(227), 0, nullptr, "Refined Long BSR"},
        {E1(228), 0, nullptr, "Delay Status Report"},
        {E1(229), 0, nullptr, "Enh ME PHR mult TRP"},
        {E1(230), 0, nullptr, "Enh ME PHR mult TRP"},
        {E1(231), 0, "Enh SE PHR mult TRP:%06x ", nullptr},
        {E1(232), 0, nullptr, "Enh ME PHR"},
        {E1(233), 0, nullptr, "Enh ME PHR"},
        {E1(234), 0, nullptr, "Enh SE PHR"},
        {E1(235), 0, nullptr, "EBFR"},
        {E1(236), 0, nullptr, "EBFR"},
        {E1(237), 0, nullptr, "TEBFR"},
        {E1(238), 0, "Pos Meas Gap AD Req:%02x ", nullptr},
        {E1(239), 0, nullptr, "IAB-MT Recom Beam Ind"},
        {E1(240), 0, nullptr, "Desired IAB-MT PSD range"},
        {E1(241), 0, nullptr, "Desired IAB-MT PSD range"},
        {E1(242), 0, "Case-6 Timing Req ", nullptr},
        {E1(243), 0, "Desierd Guard Symb Case-6 Timing:%06x ", nullptr},
        {E1(244), 0, "Desierd Guard Symb Case-7 Timing:%06x ", nullptr},
        {E1(245), 0, nullptr, nullptr},
        {E1(246), 0, nullptr, "ELTBSR"},
        {E1(247), 0, nullptr, nullptr},
        {E1(248), 0, nullptr, "ELBSR"},
        {E1(249), 0, nullptr, "EPBSR"},
        {E1(250), 0, nullptr, "BFR"},
        {E1(251), 0, nullptr, "TBFR"},
        {E1(252), 0, "ME Config Grant Cnf:%08x ", nullptr},
        {E1(253), 0, "SL Config Grant Cnf:%02x ", nullptr},
        {E1(254), 0, "Desired Guard Symb:%08x ", nullptr},
        {E1(255), 0, nullptr, nullptr},
};

static const CeFmt *
find_ce(const CeFmt *t, int n, int code)
{
    for (int i = 0; i < n; i++)
        if (t[i].code == code)
            return &t[i];
    return nullptr;
}

// Downlink payload size of a code.
static int
nr_dl_size(int code)
{
    if (code >= MAC_NR_CODE_R1)
        return MAC_SIZE_UNKNOWN;
    if (code <= 32 || (code >= MAC_NR_CODE_E2 && code < MAC_NR_CODE_R1))
        return MAC_SIZE_L;
    const CeFmt *c = find_ce(kNrDl, (int)(sizeof(kNrDl) / sizeof(kNrDl[0])), code);
    return c ? c->size : MAC_SIZE_UNKNOWN;
}

// The "bs(i)=v" list after a BSR bitmap.
static void
print_bsr_list(LogCtx *log, int bitmap, const uint8_t *p, int n)
{
    int k = 0;
    for (int i = 0; i < 8 && k < n; i++)
        if (bitmap & (1 << i))
            lte_log_printf(log, "bs(%d)=%d ", i, p[k++]);
}

static void
print_phr_entries(LogCtx *log, const uint8_t *p, int n)
{
    for (int k = 0; k < n;) {
        const int v = p[k++];
        lte_log_printf(log, "p=%d ph=%d ", v >> 7, v & 0x3f);
        if (!(v & 0x40) && k < n)
            lte_log_printf(log, "pc=%d ", p[k++] & 0x3f);
    }
}

static void
print_bit_rate(LogCtx *log, const char *name, const uint8_t *p)
{
    lte_log_printf(log, "%s:LCID=%u %cL BR=%u ", name, (unsigned)(p[0] >> 2),
                   (p[0] & 2) ? 'U' : 'D', (unsigned)((p[0] & 1) << 5 | p[1] >> 3));
}

// One NR control element; false when its payload is too short to print.
static bool
print_nr_ce(LogCtx *log, int kind, int code, const uint8_t *p, int size)
{
    const bool ul = kind == MAC_PDU_KIND_UL;
    const CeFmt *c = ul ? find_ce(kNrUl, (int)(sizeof(kNrUl) / sizeof(kNrUl[0])), code)
                        : find_ce(kNrDl, (int)(sizeof(kNrDl) / sizeof(kNrDl[0])), code);
    if (!c)
        return false;
    if (c->label) {
        mac_print_hex_field(log, p, size, c->label);
        return true;
    }
    if (c->fmt) {
        if (size > 4)
            return false;
        lte_log_printf(log, c->fmt, be(p, size));
        return true;
    }
    if (!ul) {
        switch (code) {
        case 47:
            print_bit_rate(log, "RBR", p);
            return true;
        case 61:
            lte_log_printf(log, "TAG:%u ta=%u ", (unsigned)(p[0] >> 6), (unsigned)(p[0] & 0x3f));
            return true;
        case 62:
            lte_log_printf(log, "UECRI:%08x%04x ", be(p, 4), be(p + 4, 2));
            return true;
        case E1(230):
            lte_log_printf(log, "Koffset:%d ", p[0] & 0x3f);
            return true;
        }
        return false;
    }
    switch (code) {
    case 44:
        lte_log_printf(log, "TA Report:%d ", (int)(be(p, 2) & 0x3fff));
        return true;
    case 53:
        print_bit_rate(log, "RBRQ", p);
        return true;
    case 54:
    case 56: {
        const int bm = code == 54 ? 4 : 1;
        if (size < bm)
            return false;
        lte_log_printf(log, code == 54 ? "ME PHR:c=%08x " : "ME PHR:c=%02x ", be(p, bm));
        print_phr_entries(log, p + bm, size - bm);
        return true;
    }
    case 57:
        lte_log_printf(log, "SE PHR:ph=%d pc=%d ", p[0] & 0x3f, p[1] & 0x3f);
        return true;
    case 59:
    case 61:
        lte_log_printf(log, code == 59 ? "STBSR:lcg=%d bs=%d " : "SBSR:lcg=%d bs=%d ", p[0] >> 5,
                       p[0] & 31);
        return true;
    case 60:
    case 62:
    case E1(255):
        if (size < 1)
            return false;
        lte_log_printf(log,
                       code == 60   ? "LTBSR:bitmap=%02x "
                       : code == 62 ? "LBSR:bitmap=%02x "
                                    : "PBSR:bitmap=%02x ",
                       p[0]);
        print_bsr_list(log, p[0], p + 1, size - 1);
        return true;
    case E1(245):
    case E1(247):
        lte_log_printf(log, code == E1(245) ? "ESTBSR:lcg=%d bs=%d " : "ESBSR:lcg=%d bs=%d ", p[0],
                       p[1]);
        return true;
    }
    return false;
}

static void
print_nr_line(LogCtx *log, int kind, const uint8_t *d, int len)
{
    int pos = 0;
    while (pos < len) {
        MacNrSub s;
        if (!mac_nr_sub(d, len, pos, &s))
            break;
        if (kind > MAC_PDU_KIND_MTCH) {
            lte_log_printf(log, "Unknown PDU type %d", kind);
            break;
        }
        if (s.code == 63) {
            lte_log_printf(log, "PAD:len=%d ", len - pos - s.hdr);
            break;
        }
        int size;
        if (kind == MAC_PDU_KIND_UL)
            size = mac_nr_ul_size(&s);
        else if (kind == MAC_PDU_KIND_DL)
            size = nr_dl_size(s.code);
        else
            size = s.code <= 32 ? MAC_SIZE_L : MAC_SIZE_UNKNOWN;
        if (size == MAC_SIZE_UNKNOWN) {
            lte_log_printf(log, "unknown subPDU:%d ", s.code);
            break;
        }
        int off = pos + s.hdr;
        if (size == MAC_SIZE_L) {
            if (off + (s.f ? 2 : 1) > len)
                break;
            size = s.f ? (int)be(d + off, 2) : d[off];
            off += s.f ? 2 : 1;
        }
        if (off + size > len)
            break;
        const uint8_t *p = d + off;
        const int c = s.code;
        if (kind == MAC_PDU_KIND_MTCH) {
            if (c == 0)
                lte_log_printf(log, "MCCH len=%d ", size);
            else
                lte_log_printf(log, "MTCH LCID:%d len=%d ", c, size);
        } else if (c <= 32 || (c >= MAC_NR_CODE_E2 && c < MAC_NR_CODE_R1)) {
            lte_log_printf(log, "LCID:%d len=%d ", c, size);
        } else if (kind == MAC_PDU_KIND_UL && mac_nr_ul_is_sdu(c)) {
            lte_log_printf(log, "LCID:%d len=%d ", c, size);
        } else if (!print_nr_ce(log, kind, c, p, size)) {
            break;
        }
        pos = off + size;
    }
    lte_log_printf(log, "\n");
    lte_log_add_hexdump(log, d, len);
}

void
mac_print_pdu_nr(LogCtx *log, Rbs *rbs, int kind, const uint8_t *pdu, int len, int cell)
{
    if (!mac_log_on(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG) || !pdu || len < 0)
        return;
    lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, rbs ? (int)rbs->init.log_id : -1, kind == MAC_PDU_KIND_UL ? 1 : 0, cell);
    print_nr_line(log, kind, pdu, len);
    lte_log_stop(log);
}

/* ---- LTE ---- */

static int
lte_size(int kind, int lcid)
{
    if (kind == MAC_PDU_KIND_UL)
        return mac_lte_ul_size(lcid);
    if (kind == MAC_PDU_KIND_MTCH)
        return lcid == 31 ? 0 : MAC_SIZE_L;
    switch (lcid) {
    case 14:
    case 15:
    case 18:
    case 19:
    case 27:
    case 29:
        return 1;
    case 20:
    case 24:
        return 4;
    case 22:
        return 2;
    case 28:
        return 6;
    case 13:
    case 17:
    case 23:
    case 26:
    case 30:
    case 31:
        return 0;
    default: // 0 to 12, 16, 21, 25
        return MAC_SIZE_L;
    }
}

// Fixed payload the token of an LTE element reads (so a short last payload
// ends the line instead of being read past).
static int
lte_need(int kind, int lcid)
{
    int s = lte_size(kind, lcid);
    return s > 0 ? s : 0;
}

static bool
print_lte_payload(LogCtx *log, int kind, int nb_iot, int ext_bsr, int lcid, const uint8_t *p,
                  int size, bool ext)
{
    const char *x = ext_bsr ? "ext " : "";
    if (kind == MAC_PDU_KIND_UL && nb_iot && (lcid == 0 || lcid == 13) && size >= 1 && !ext) {
        const int v = p[0];
        lte_log_printf(log, "LCID:%d len=%d DPR:PH=%d DV=%d ", lcid, size - 1,
                       lcid == 13 ? v >> 4 : (v >> 4) & 3, v & 15);
        return true;
    }
    if (ext || (kind == MAC_PDU_KIND_MTCH ? lcid <= 28 : lcid <= 10)) {
        lte_log_printf(log, "LCID:%d len=%d ", lcid, size);
        return true;
    }
    if (lcid == 31) {
        lte_log_printf(log, "PAD:len=%d ", size);
        return true;
    }
    if (size < lte_need(kind, lcid))
        return false;
    if (kind == MAC_PDU_KIND_DL) {
        switch (lcid) {
        case 13:
            lte_log_printf(log, "UL_TX_EXT_UPD ");
            return true;
        case 14:
            lte_log_printf(log, "MAC_LCID_GNSS_MEAS_CMD:%02x ", p[0]);
            return true;
        case 15:
            lte_log_printf(log, "K_OFFSET:%d ", p[0] & 0x3f);
            return true;
        case 17:
            lte_log_printf(log, "DCQR ");
            return true;
        case 18:
            lte_log_printf(log, "AD_PDCP:%02x ", p[0]);
            return true;
        case 19:
            lte_log_printf(log, "HIBERN:%02x ", p[0]);
            return true;
        case 20:
            lte_log_printf(log, "HIBERN:%08x", be(p, 4));
            return true;
        case 21:
            mac_print_hex_field(log, p, size, "AD_CS_RS");
            return true;
        case 22:
            lte_log_printf(log, "RBR:%04x ", be(p, 2));
            return true;
        case 23:
            lte_log_printf(log, "SC_PTM_STOP_IND ");
            return true;
        case 24:
            lte_log_printf(log, "AD:%08x ", be(p, 4));
            return true;
        case 26:
            lte_log_printf(log, "LONG_DRX ");
            return true;
        case 27:
            lte_log_printf(log, "AD:%02x ", p[0]);
            return true;
        case 28:
            lte_log_printf(log, "UECRI:%08x%04x ", be(p, 4), be(p + 4, 2));
            return true;
        case 29:
            lte_log_printf(log, "TA:%d ", p[0] & 0x3f);
            return true;
        case 30:
            lte_log_printf(log, "DRX ");
            return true;
        }
    } else if (kind == MAC_PDU_KIND_UL) {
        switch (lcid) {
        case 14:
            lte_log_printf(log, "GNSS_VALID_DUR_REPORT:%02x ", p[0]);
            return true;
        case 15:
            lte_log_printf(log, "TA_REPORT:%d ", (int)(be(p, 2) & 0x3fff));
            return true;
        case 17:
            lte_log_printf(log, "DCQR:%d AS_RAI:%d ", p[0] & 15, p[0] >> 6);
            return true;
        case 18:
            lte_log_printf(log, "AUL_CNF:%08x ", be(p, 4));
            return true;
        case 19:
            lte_log_printf(log, "AUL_CNF:%02x ", p[0]);
            return true;
        case 20:
            lte_log_printf(log, "RBRQ:%04x ", be(p, 2));
            return true;
        case 21:
            lte_log_printf(log, "SPS_CNF ");
            return true;
        case 22:
            mac_print_hex_field(log, p, size, "TSLBSR");
            return true;
        case 23:
            mac_print_hex_field(log, p, size, "SLBSR");
            return true;
        case 24:
            lte_log_printf(log, "DCPHR:");
            if (size > 3)
                lte_log_printf(log, "c=0x%08x ", be(p, 4));
            if (size > 4)
                print_phr_entries(log, p + 4, size - 4);
            return true;
        case 25:
            mac_print_hex_field(log, p, size, "EPHR");
            return true;
        case 26:
            lte_log_printf(log, "PHR:ph=%d ", p[0] & 0x3f);
            return true;
        case 27:
            lte_log_printf(log, "CRNTI:%04x ", be(p, 2));
            return true;
        case 28:
        case 29:
            lte_log_printf(log, lcid == 28 ? "TBSR:%slcg=%d b=%d " : "SBSR:%slcg=%d b=%d ", x,
                           p[0] >> 6, p[0] & 0x3f);
            return true;
        case 30:
            lte_log_printf(log, "LBSR:%sb=%d %d %d %d ", x, p[0] >> 2, (p[0] & 3) << 4 | p[1] >> 4,
                           (p[1] & 15) << 2 | p[2] >> 6, p[2] & 63);
            return true;
        }
    } else if (lcid == 30) {
        lte_log_printf(log, "MCHSI:");
        for (int k = 0; k + 1 < size; k += 2)
            lte_log_printf(log, "[%d:%d] ", p[k] >> 3, (int)(be(p + k, 2) & 0x7ff));
        return true;
    }
    lte_log_printf(log, "LCID:%d len=%d ", lcid, size);
    return true;
}

void
mac_print_pdu_lte(LogCtx *log, const uint8_t *d, int len, int kind, int nb_iot, int ext_bsr)
{
    struct Sub {
        int lcid, size;
        bool ext, last;
    } subs[64];
    int n = 0, off = 0;
    bool ok = d && len > 0;
    while (ok && off < len) {
        if (n == 64) {
            ok = false;
            break;
        }
        const int b = d[off++];
        Sub *s = &subs[n++];
        s->lcid = b & 31;
        s->ext = false;
        s->last = !(b & 0x20);
        if (s->lcid == 16 && kind != MAC_PDU_KIND_MTCH) {
            if (off >= len) {
                ok = false;
                break;
            }
            s->lcid = 32 + (d[off++] & 0x3f);
            s->ext = true;
        }
        if (s->last)
            break;
        int sz = lte_size(kind, s->ext ? 16 : s->lcid);
        if (sz == MAC_SIZE_L) {
            if (b & 0x40) {
                if (off + 2 > len) {
                    ok = false;
                    break;
                }
                sz = (int)be(d + off, 2);
                off += 2;
            } else if (off < len && (d[off] & 0x80)) {
                if (off + 2 > len) {
                    ok = false;
                    break;
                }
                sz = (int)(be(d + off, 2) & 0x7fff);
                off += 2;
            } else if (off < len) {
                sz = d[off++];
            } else {
                ok = false;
                break;
            }
        }
        // NB-IoT: the report octet before the CCCH SDU is outside L.
        if (kind == MAC_PDU_KIND_UL && nb_iot && !s->ext && (s->lcid == 0 || s->lcid == 13))
            sz += 1;
        s->size = sz;
    }
    if (ok) {
        for (int i = 0; i < n; i++) {
            Sub *s = &subs[i];
            const int size = s->last ? len - off : s->size;
            if (size < 0 || off + size > len)
                break;
            if (!print_lte_payload(log, kind, nb_iot, ext_bsr, s->lcid, d + off, size, s->ext))
                break;
            off += size;
        }
    }
    lte_log_printf(log, "\n");
    lte_log_add_hexdump(log, d, d && len > 0 ? len : 0);
}

void
mac_print_mch_pdu(LogCtx *log, const uint8_t *pdu, int len, int kind)
{
    mac_print_pdu_lte(log, pdu, len, kind, 0, 0);
}

/* ---- MCH RLC headers ---- */

void
mac_log_mch_rlc_headers(LogCtx *log, const uint8_t *d, int len)
{
    if (!mac_log_on(log, LOG_LAYER_RLC, LOG_LEVEL_INFO) || !d || len <= 0)
        return;
    int lcid[64], size[64];
    int n = 0, off = 0;
    while (off < len) {
        if (n == 64)
            return;
        const int b = d[off++];
        lcid[n] = b & 31;
        if (!(b & 0x20)) {
            size[n++] = -1;
            break;
        }
        int sz = 0;
        if (lcid[n] != 31) {
            if (b & 0x40) {
                if (off + 2 > len)
                    return;
                sz = (int)be(d + off, 2);
                off += 2;
            } else {
                if (off >= len)
                    return;
                if (d[off] & 0x80) {
                    if (off + 2 > len)
                        return;
                    sz = (int)(be(d + off, 2) & 0x7fff);
                    off += 2;
                } else {
                    sz = d[off++];
                }
            }
        }
        size[n++] = sz;
    }
    for (int i = 0; i < n; i++) {
        const int sz = size[i] < 0 ? len - off : size[i];
        if (sz < 0 || off + sz > len)
            return;
        if (lcid[i] <= 28 && sz >= 1) {
            const int h = d[off];
            lte_log_start(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
            lte_log_set_ids(log, -1, 0, -1);
            lte_log_printf(log, "M%cCH ", lcid[i] == 0 ? 'C' : 'T');
            lte_log_printf(log, "FI=%d%d E=%d SN=%d\n", (h >> 7) & 1, (h >> 6) & 1, (h >> 5) & 1,
                           h & 31);
            lte_log_add_hexdump(log, d + off, sz);
            lte_log_stop(log);
        }
        off += sz;
    }
}

/* ---- Random access responses ---- */

// MSB-first bit reader.
struct Bits {
    const uint8_t *p;
    int pos;
    uint32_t get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = v << 1 | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

// A subheader of a RAR PDU.
struct RarSub {
    int type; ///< 0 BI, 1 RAPID, 2 successRAR
    int value;
    int s;   ///< successRAR: a MAC SDU follows
    int off; ///< payload offset, -1 when none
};

static bool
nr_kind(int kind)
{
    return kind == MAC_RAR_NR || kind == MAC_RAR_NR_MSGB;
}

// Walks the subheaders. @return their count (at most 64).
static int
rar_subs(const uint8_t *d, int len, int kind, RarSub *subs)
{
    int n = 0, off = 0;
    if (!nr_kind(kind)) {
        // LTE: subheaders first, then the 6-byte RARs in RAPID order.
        int rars = 0;
        while (off < len && n < 64) {
            const int b = d[off++];
            RarSub *s = &subs[n++];
            s->type = (b & 0x40) ? 1 : 0;
            s->value = (b & 0x40) ? b & 0x3f : b & 15;
            s->s = 0;
            s->off = -1;
            if (!(b & 0x80))
                break;
        }
        for (int i = 0; i < n; i++) {
            if (subs[i].type != 1)
                continue;
            int o = off + 6 * rars++;
            subs[i].off = o + 6 <= len ? o : -1;
        }
        return n;
    }
    while (off < len && n < 64) {
        const int b = d[off++];
        RarSub *s = &subs[n++];
        s->s = 0;
        s->off = -1;
        if (b & 0x40) {
            s->type = 1;
            s->value = b & 0x3f;
            if (off + 7 <= len)
                s->off = off;
            off += 7;
        } else if (kind == MAC_RAR_NR_MSGB && (b & 0x20)) {
            s->type = 2;
            s->value = 0;
            s->s = (b >> 4) & 1;
            if (off + 11 <= len)
                s->off = off;
            off += 11;
        } else {
            s->type = 0;
            s->value = b & 15;
        }
        if (!(b & 0x80))
            break;
    }
    return n;
}

static uint64_t
be48(const uint8_t *p)
{
    return (uint64_t)be(p, 4) << 16 | be(p + 4, 2);
}

static void
print_rar_one_line(LogCtx *log, const uint8_t *d, int len, int kind)
{
    RarSub subs[64];
    const int n = rar_subs(d, len, kind, subs);
    lte_log_printf(log, kind == MAC_RAR_NR_MSGB ? "MSGB:" : "RAR:");
    for (int i = 0; i < n; i++) {
        const RarSub *s = &subs[i];
        if (s->type == 1)
            lte_log_printf(log, " rapid=%d", s->value);
        else if (s->type == 0)
            lte_log_printf(log, " bi=%d", s->value);
        else if (s->off >= 0)
            lte_log_printf(log, " uecri=0x%lx mac_sdu=%d", (unsigned long)be48(d + s->off), s->s);
    }
    lte_log_printf(log, "\n");
}

typedef void RarOutFn(LogCtx *log, const char *format, ...);

static void out_msg(LogCtx *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void
out_msg(LogCtx *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    lte_vlog(log, format, ap);
    va_end(ap);
}

static void out_text(LogCtx *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void
out_text(LogCtx *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    lte_log_vtext(log, format, ap);
    va_end(ap);
}

static void
print_rar_detailed(LogCtx *log, RarOutFn *out, const uint8_t *d, int len, int kind)
{
    RarSub subs[64];
    const int n = rar_subs(d, len, kind, subs);
    for (int i = 0; i < n; i++) {
        const RarSub *s = &subs[i];
        if (s->type == 0) {
            out(log, "\tbi=%d\n", s->value);
            continue;
        }
        if (s->type == 2) {
            if (s->off < 0)
                break;
            const uint8_t *p = d + s->off;
            out(log, "\tuecri=0x%lx\n", (unsigned long)be48(p));
            out(log, "\t  ta=%d\n", (int)((p[7] & 15) << 8 | p[8]));
            out(log, "\t  harq_feedback_timing_ind=%d\n", p[6] & 7);
            out(log, "\t  pucch_rsc_ind=%d\n", p[7] >> 4);
            out(log, "\t  pucch_tpc_command=%d\n", (p[6] >> 3) & 3);
            out(log, "\t  c-rnti=0x%04x\n", be(p + 9, 2));
            out(log, "\t  mac_sdu=%d\n", s->s);
            continue;
        }
        out(log, "\trapid=%d\n", s->value);
        if (s->off < 0)
            break;
        Bits b{d + s->off, 1};
        const bool nr = nr_kind(kind);
        out(log, "\t  ta=%d\n", (int)b.get(nr ? 12 : 11));
        out(log, "\t  ul_grant:\n");
        if (nr) {
            out(log, "\t    hopping_flag=%d\n", (int)b.get(1));
            out(log, "\t    riv=0x%x\n", b.get(14));
            out(log, "\t    time_domain_rsc=%d\n", (int)b.get(4));
            out(log, "\t    mcs=%d\n", (int)b.get(4));
            out(log, "\t    tpc_command=%d\n", (int)b.get(3));
            out(log, "\t    csi_request=%d\n", (int)b.get(1));
        } else if (kind == MAC_RAR_NBIOT) {
            out(log, "\t    sc_spacing=%d\n", (int)b.get(1));
            out(log, "\t    i_sc=%d\n", (int)b.get(6));
            out(log, "\t    i_delay=%d\n", (int)b.get(2));
            out(log, "\t    i_rep=%d\n", (int)b.get(3));
            out(log, "\t    mcs=%d\n", (int)b.get(3));
            out(log, "\t    reserved=0x%x\n", b.get(5));
        } else if (kind >= 1 && kind <= 4) {
            out(log, "\t    nb_idx=%d\n", (int)b.get(kind));
            out(log, "\t    riv=0x%x\n", b.get(4));
            out(log, "\t    n_rep=%d\n", (int)b.get(2));
            out(log, "\t    mcs=%d\n", (int)b.get(3));
            out(log, "\t    tpc_command=%d\n", (int)b.get(3));
            out(log, "\t    csi_request=%d\n", (int)b.get(1));
            out(log, "\t    ul_delay=%d\n", (int)b.get(1));
            out(log, "\t    msg3_nb_idx=%d\n", (int)b.get(2));
        } else {
            out(log, "\t    hopping_flag=%d\n", (int)b.get(1));
            out(log, "\t    riv=0x%x\n", b.get(10));
            out(log, "\t    mcs=%d\n", (int)b.get(4));
            out(log, "\t    tpc_command=%d\n", (int)b.get(3));
            out(log, "\t    ul_delay=%d\n", (int)b.get(1));
            out(log, "\t    csi_request=%d\n", (int)b.get(1));
        }
        // The temporary C-RNTI closes the RAR.
        const int rar_len = nr ? 7 : 6;
        out(log, "\t  tc-rnti=0x%04x\n", be(d + s->off + rar_len - 2, 2));
    }
}

void
mac_print_rar(LogCtx *log, const uint8_t *pdu, int len, int detailed, int kind)
{
    if (!pdu || len <= 0)
        return;
    if (detailed)
        print_rar_detailed(log, out_msg, pdu, len, kind);
    else
        print_rar_one_line(log, pdu, len, kind);
}

static void
rar_block_printer(LogCtx *ctx, LogData *block, void *opaque)
{
    print_rar_detailed(ctx, out_text, block->data, block->len, (int)(intptr_t)opaque);
}

void
mac_log_rar(LogCtx *log, const uint8_t *pdu, int len, int kind, int cell)
{
    if (!mac_log_on(log, LOG_LAYER_MAC, LOG_LEVEL_INFO) || !pdu || len <= 0)
        return;
    lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    lte_log_set_ids(log, -1, 0, cell);
    print_rar_one_line(log, pdu, len, kind);
    if (log->max_size[LOG_LAYER_MAC] > 0)
        lte_log_add_data(log, pdu, len, 0, rar_block_printer, (void *)(intptr_t)kind);
    lte_log_stop(log);
}
