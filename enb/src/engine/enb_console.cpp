// The base station's own console commands: cell gain and uplink switch,
// event counters, UE and bearer lists, processor capabilities, MBMS state,
// RLC drop rate, PDCCH order, time, quit, memory statistics, the "log"
// companion and the end of a status display.
#include "api/cevent_mon.h"
#include "common/band.h"
#include "common/lte_util.h"
#include "enb/engine/enb_cmd.h"
#include "enb/engine/enb_stats.h"
#include "enb/engine/engine.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/dl_sync.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/nb_cell/nb_air.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/alloc_stats.h"
#include "libcutils/cpu.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/lte_ul_demod.h"
#include "network/network.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Turns console command lines into reads and changes of the base station's state. A handler gets
// the EnbCtx through the monitor's opaque pointer, parses and range-checks its arguments, then
// walks the cell, UE and bearer lists or calls a setter; bad input prints a message and returns -1
// before anything is changed. Cells sit on two kinds of list through two different nodes, so the
// list being walked decides which pointer conversion is right. The gain, uplink and PDCCH order
// helpers take no monitor and report failure through their return value, leaving the wording to
// the handler or another caller.
static EnbCtx *
enb_of(MonCtx *mon)
{
    return static_cast<EnbCtx *>(mon_get_opaque(mon));
}

// For nodes of enb->cell_list, which chains cells of mixed types through CellCommon::link. A node
// from a per-type list needs cell_of_kind_link instead; mixing the two yields a pointer shifted by
// the distance between the two members.
static CellCommon *
cell_of_link(ListHead *p)
{
    return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) - offsetof(CellCommon, link));
}

// For nodes of lte_cell_list, nb_cell_list and nr_cell_list, which chain cells through kind_link.
static CellCommon *
cell_of_kind_link(ListHead *p)
{
    return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                          offsetof(CellCommon, kind_link));
}

static UECommon *
ue_of_link(ListHead *p)
{
    return reinterpret_cast<UECommon *>(reinterpret_cast<char *>(p) - offsetof(UECommon, link));
}

// Walks a circular list whose head is a bare node. The null test also ends the loop at once for a
// head that is still zeroed, so such a list counts as empty. The next pointer is read after the
// body has run, so the body must not unlink or free the current entry.
#define FOR_LIST(p, head) for (ListHead *p = (head)->next; p && p != (head); p = p->next)

/* ---- Numbers ---- */

int
enb_mon_parse_long(const char *text, int base, long *out)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    const long v = strtol(text, &end, base);
    if (errno || end == text || *end)
        return -1;
    *out = v;
    return 0;
}

// Same contract as enb_mon_parse_long, for floating point. Infinity can pass, so the caller has to
// check the range.
int
enb_mon_parse_double(const char *text, double *out)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    // strtod accepts the text "nan". It is refused here because NaN compares false with everything
    // and would slip through a test such as gain < -200 || gain > 0.
    if (errno || end == text || *end || isnan(v))
        return -1;
    *out = v;
    return 0;
}

// An unsigned argument (base auto-detected): no sign, whole text.
static int
parse_unsigned(const char *text, unsigned long *out)
{
    // strtoul itself takes a minus sign and wraps, turning "-1" into the largest unsigned long, so
    // a leading sign is refused first.
    if (!text || !*text || text[0] == '-' || text[0] == '+')
        return -1;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end)
        return -1;
    *out = v;
    return 0;
}

/* ---- Shared helpers ---- */

void
cell_apply_dl_gain(CellCommon *cm, double gain)
{
    // The gain is in dB relative to base_amplitude, and an amplitude ratio is 10^(gain/20): 0 dB
    // keeps the base amplitude, -20 dB gives a tenth of it and -6 dB about half. An LTE cell that
    // has no modulator yet is skipped.
    if (cm->type == CELL_TYPE_LTE) {
        LteCell *cell = reinterpret_cast<LteCell *>(cm);
        if (cell->dl_mod)
            lte_dl_mod_set_gain(cell->dl_mod, (float)(cm->base_amplitude * pow(10.0, gain / 20.0)));
    }
    if (cm->type == CELL_TYPE_NBIOT)
        nb_cell_set_dl_gain(reinterpret_cast<NbCell *>(cm),
                            (float)(cm->base_amplitude * pow(10.0, gain / 20.0)));
    // NR carriers pick the stored value up when their downlink output is
    // created.
}

// Returns -1 for an unknown cell. The range of the gain is not checked here; the console handler
// does that before calling.
int
enb_cell_set_gain(EnbCtx *enb, int cell_id, double gain)
{
    CellCommon *cm = enb_find_cell(enb, cell_id);
    if (!cm)
        return -1;
    // The modulator takes the new amplitude on the port's thread.
    cm->cell_gain = gain;
    // cell_gain was stored just before this request, so the stored setting does not depend on when
    // the modulator changes. The request carries the gain in dB, not an amplitude.
    cell_set_dl_gain_async(cm, (float)gain);
    return 0;
}

// Searches one per-type list and returns null if the id is not on it, which lets the caller try
// the next list.
static CellCommon *
find_in_kind_list(ListHead *head, int cell_id)
{
    FOR_LIST(p, head)
    {
        CellCommon *cm = cell_of_kind_link(p);
        if (cm->cell_id == cell_id)
            return cm;
    }
    return nullptr;
}

// Tries the LTE, NB-IoT and NR lists in that order and returns -1 if none has the cell. The flag
// is stored in the cell whatever its type, then passed on to the LTE demodulator or the NB-IoT
// cell.
int
enb_cell_set_ul_disabled(EnbCtx *enb, int cell_id, int flag)
{
    CellCommon *cm = find_in_kind_list(&enb->lte_cell_list, cell_id);
    if (!cm)
        cm = find_in_kind_list(&enb->nb_cell_list, cell_id);
    if (!cm)
        cm = find_in_kind_list(&enb->nr_cell_list, cell_id);
    if (!cm)
        return -1;
    // Reduced to 0 or 1 here, so the calls below pass on the same normalised value.
    cm->ul_disabled = flag != 0;
    if (cm->type == CELL_TYPE_LTE) {
        LteCell *cell = reinterpret_cast<LteCell *>(cm);
        // Without a demodulator the setting stays in ul_disabled alone.
        if (cell->ul_demod)
            lte_ul_demod_set_disabled(cell->ul_demod, cm->ul_disabled);
    } else if (cm->type == CELL_TYPE_NBIOT) {
        nb_cell_set_ul_disable(reinterpret_cast<NbCell *>(cm), cm->ul_disabled);
    }
    return 0;
}

// Returns null on success, otherwise a fixed message the caller can print and must not free. A
// null UE is allowed and gives the "not found" message, so a failed lookup can be passed straight
// in.
const char *
ue_trigger_pdcch_order_prach(UECommon *ue)
{
    if (!ue)
        return "UE context not found";
    // The UE type is tested first because lte_ue() gives the LTE view, whose br field is wanted
    // only for LTE UEs.
    if (ue->type == UE_TYPE_LTE && lte_ue(ue)->br)
        return "Not supported for BL/CE UEs";
    if (ue->state != UE_STATE_CONNECTED && ue->state != UE_STATE_STOPPED)
        return "UE is not in a compatible state";
    if (ue->type == UE_TYPE_LTE) {
        LteUeCtx *l = lte_ue(ue);
        // Both flags are set before the scheduling element is updated, since that update has to
        // see the pending order to choose the element's new class.
        l->pdcch_order_pending = 1;
        l->sched_refresh = 1;
        // the order is scheduled from the primary cell's element: its class
        // changes now
        if (ue->serv_cell_count > 0 && ue->serv_cells[0])
            ue_update_sched_elem(ue->serv_cells[0]);
    }
    return nullptr;
}

/* ---- Handlers ---- */

int
enb_mon_cell_gain(MonCtx *mon, int argc, char **argv)
{
    long id;
    double gain;
    // The argument count is tested first, so argv[1] and argv[2] are read only when they exist.
    // The id uses base 0, so the hexadecimal form printed by the "ue" command can be typed back.
    if (argc != 3 || enb_mon_parse_long(argv[1], 0, &id) < 0 ||
        enb_mon_parse_double(argv[2], &gain) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (gain < -200 || gain > 0) {
        mon_printf(mon, "The relative gain must be in [-200;0] range\n");
        return -1;
    }
    // The id is compared with the 32-bit limits before the cast. Otherwise 4294967297 would be cut
    // down to 1 and could change the wrong cell.
    if (id < INT32_MIN || id > INT32_MAX || enb_cell_set_gain(enb_of(mon), (int)id, gain) < 0) {
        mon_printf(mon, "Unknown cell id\n");
        return -1;
    }
    return 0;
}

int
enb_mon_cell_ul_disable(MonCtx *mon, int argc, char **argv)
{
    long id;
    unsigned long flag;
    if (argc != 3 || enb_mon_parse_long(argv[1], 0, &id) < 0 ||
        parse_unsigned(argv[2], &flag) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    // Same guard against a truncated id as in the gain command. Any non-zero flag disables the
    // uplink and 0 enables it again.
    if (id < INT32_MIN || id > INT32_MAX ||
        enb_cell_set_ul_disabled(enb_of(mon), (int)id, flag != 0) < 0) {
        mon_printf(mon, "Unknown cell id\n");
        return -1;
    }
    return 0;
}

// Hands the command's own arguments to cevent_print, first for the global counters and then for
// the counters of each cell.
int
enb_mon_cevent(MonCtx *mon, int argc, char **argv)
{
    EnbCtx *enb = enb_of(mon);
    mon_printf(mon, "# Global events:\n");
    // A failure on the global counters ends the command before any cell is printed, so it is not
    // repeated per cell. The results of the later calls are ignored.
    if (cevent_print(mon, argc, argv, &enb->counters) < 0)
        return -1;
    FOR_LIST(p, &enb->cell_list)
    {
        CellCommon *cm = cell_of_link(p);
        mon_printf(mon, "# Cell %d events:\n", cm->cell_id);
        cevent_print(mon, argc, argv, &cm->counters);
    }
    return 0;
}

// One row per UE, grouped by cell in list order. No state filter is applied, so UEs that the
// "erab" command skips do appear here.
int
enb_mon_ue(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    mon_printf(mon, " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n");
    FOR_LIST(p, &enb->cell_list)
    {
        CellCommon *cm = cell_of_link(p);
        FOR_LIST(q, &cm->ue_list)
        {
            UECommon *ue = ue_of_link(q);
            mon_printf(mon, "%10d", ue->enb_ue_id);
            // -1 means that no core network id is known and prints as "-". It also stays for UE
            // types other than LTE and NB-IoT.
            int64_t cn_id = -1;
            if (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) {
                // NB-IoT UEs keep the core network's identifiers in their
                // E-UTRA view.
                const LteUeCtx *l = lte_ue(ue);
                // cn_5gc selects which pair of fields counts: the AMF id and its known flag for a
                // 5G core, the MME id and its flag otherwise. The flag is needed because 0 can be
                // a real id.
                if (ue->cn_5gc ? l->amf_ue_id_known : l->mme_ue_id_known)
                    cn_id = ue->cn_5gc ? (int64_t)l->amf_ue_id : (int64_t)l->mme_ue_id;
            }
            if (cn_id >= 0)
                mon_printf(mon, " %13ld", (long)cn_id);
            else
                mon_printf(mon, " %13s", "-");
            // The width includes the "0x" prefix: cell 1 prints as 0x001, and in the next column
            // RNTI 0x46 prints as 0x0046.
            mon_printf(mon, " %#05x", cm->cell_id);
            mon_printf(mon, " %#06x", ue->rnti);
            mon_printf(mon, "\n");
        }
    }
    return 0;
}

// Prints names in table order, not bit order of discovery, and ignores bits that have no entry. A
// mask of 0x450 gives "sse4_1 aes avx2".
void
enb_hwcaps_print(MonCtx *mon, uint32_t mask)
{
    static const struct {
        const char *name;
        uint32_t bit;
    } names[] = {
            {"ssse3", 0x8},   {"sse4_1", 0x10},     {"sse4_2", 0x20}, {"aes", 0x40},
            {"avx", 0x80},    {"pclmulqdq", 0x100}, {"fma", 0x200},   {"avx2", 0x400},
            {"bmi2", 0x1000}, {"avx512", 0x2000},
    };
    mon_printf(mon, "CPU flags:");
    for (const auto &n : names)
        if (mask & n.bit)
            mon_printf(mon, " %s", n.name);
    mon_printf(mon, "\n");
}

int
enb_mon_hwcaps(MonCtx *mon, int, char **)
{
    // Bit 31 marks the mask as read: 0 means not read yet.
    static uint32_t flags;
    // The marker bit keeps the cached value non-zero even if the processor reports no flags. It is
    // stripped again before printing.
    if (!flags)
        flags = tvk_get_cpu_flags() | 0x80000000u;
    enb_hwcaps_print(mon, flags & 0x7fffffffu);
    return 0;
}

// For each MBSFN area and PMCH, derives the highest bit rate the configuration can carry, then
// lists the sessions with their queued bytes and measured rate. A cell without an MBMS
// configuration prints its heading line only.
int
enb_mon_mbms(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    static const int signalling_mcs[4] = {2, 7, 13, 19};
    FOR_LIST(p, &enb->lte_cell_list)
    {
        CellCommon *cm = cell_of_kind_link(p);
        const LteCell *cell = reinterpret_cast<const LteCell *>(cm);
        mon_printf(mon, "Cell 0x%x:\n", cm->cell_id);
        const MbmsCellConfig *mb = cell->mbms;
        const int n_rb = cell->dl_mod_cfg.n_rb_dl;
        for (int i = 0; mb && i < mb->n_areas; i++) {
            const MbsfnArea *a = &mb->areas[i];
            mon_printf(mon, "MBSFN area_id=%d: sf_count=%d\n", a->area_id, a->sf_per_csa);
            // The mask keeps the index within the four table entries.
            const int sig = signalling_mcs[a->signalling_mcs & 3];
            const int64_t a_bytes = mbms_tbs_bytes(n_rb, sig, 0);
            for (int k = 0; k < a->n_pmch; k++) {
                const MbmsPmch *pm = &a->pmch[k];
                const int64_t c_bytes = mbms_tbs_bytes(n_rb, pm->data_mcs, pm->mcs_table_high);
                // One subframe per scheduling period is counted at the signalling MCS and the
                // others at the data MCS, less 2 bytes each. Another 2 bytes per session and 4
                // fixed bytes come off. With a_bytes 100, c_bytes 500, sf_per_msp 4 and one
                // session this is 100 + 498 * 3 - 2 - 4 = 1588. The sum is signed, so a tiny
                // configuration can come out negative.
                int64_t bytes = a_bytes + (c_bytes - 2) * (pm->sf_per_msp - 1) -
                                2 * (int64_t)pm->n_sessions - 4;
                // The first PMCH also carries the MCCH message, which costs its length plus 3
                // bytes: a 20-byte message turns 1588 into 1565.
                if (k == 0)
                    bytes -= a->mcch.msg_len + 3;
                // The MCH scheduling period in ms: 10 ms per radio frame.
                const double period_ms = (double)(10 << pm->msp_log2);
                // Bytes times 8 divided by milliseconds is already kb/s. With msp_log2 3 the
                // period is 80 ms, so 1565 bytes give 156.5 kb/s.
                mon_printf(mon,
                           "  PMCH %d: sf_count=%d max_bitrate=%0.1f kb/s period_overflow=%u\n", k,
                           pm->sf_per_msp, (double)bytes * 8.0 / period_ms, pm->period_overflow);
                for (int s = 0; s < pm->n_sessions; s++) {
                    const PmchSession *x = &pm->sessions[s];
                    int64_t fifo = 0;
                    // Adds up the lengths of the packets waiting in all queues of the session, so
                    // fifo_len is in bytes, not packets. The list is walked by hand because
                    // FOR_LIST declares a non-const pointer.
                    for (int q = 0; x->queues && q < x->n_queues; q++) {
                        const ListHead *h = &x->queues[q];
                        for (const ListHead *e = h->next; e && e != h; e = e->next)
                            fifo += reinterpret_cast<const MbmsPacket *>(
                                            reinterpret_cast<const char *>(e) -
                                            offsetof(MbmsPacket, link))
                                            ->len;
                    }
                    // The three id bytes are joined with the first as the most significant: 1, 2,
                    // 3 prints as 0x010203.
                    const uint32_t service = (uint32_t)x->service_id[0] << 16 |
                                             (uint32_t)x->service_id[1] << 8 | x->service_id[2];
                    // The rate of the last whole MCH scheduling period.
                    if (x->rate_valid)
                        mon_printf(mon, "    Service 0x%06x: fifo_len=%d bitrate=%0.1f kb/s\n",
                                   service, (int)fifo, (double)x->rate_bytes * 8.0 / period_ms);
                    else
                        mon_printf(mon, "    Service 0x%06x: fifo_len=%d bitrate=N/A\n", service,
                                   (int)fifo);
                    // The loss line appears only once something has been lost or dropped.
                    if (x->lost || x->dropped) {
                        mon_printf(mon, "                      packet_missing=%ld",
                                   (long)x->lost);
                        mon_printf(mon, " packet_dropped=%ld\n", (long)x->dropped);
                        // Time stamps count 10 ms units.
                        if (mb->use_precise_timestamp)
                            mon_printf(mon,
                                       "                      last_packet_dropped_time_offset=%dms\n",
                                       x->ts_offset * 10);
                    }
                }
            }
        }
    }
    return 0;
}

// Lists GBR bearers, or with "-a" the others too, and sums per LTE cell the resource elements (RE)
// that the guaranteed rates need.
int
enb_mon_erab(MonCtx *mon, int argc, char **argv)
{
    bool all = false;
    if (argc == 2 && !strcmp(argv[1], "-a")) {
        all = true;
    } else if (argc != 1) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = enb_of(mon);
    bool header = false;
    // The heading is printed with the first row, so a command that finds no bearer prints nothing.
    auto print_header = [&] {
        if (header)
            return;
        header = true;
        mon_printf(mon, "                  --DL------------- --UL-------------\n");
        mon_printf(mon, "   UE_ID ERAB QCI   MBR   GBR GBRre   MBR   GBR GBRre\n");
    };
    // Prints the matching bearers of one UE and adds their RE needs to the two totals. A null
    // total means that no sum is kept.
    auto print_ue_erabs = [&](CellCommon *cm, UECommon *ue, int64_t *dl_re, int64_t *ul_re) {
        FOR_LIST(e, &ue->erab_list)
        {
            Erab *erab =
                    reinterpret_cast<Erab *>(reinterpret_cast<char *>(e) - offsetof(Erab, link));
            // The list can also hold PDU sessions, which are not E-RABs; the type test skips them
            // before any E-RAB field is used.
            if (erab->type != CN_BEARER_MME || (!all && !erab->gbr))
                continue;
            print_header();
            mon_printf(mon, "%8d %4d %3d ", ue->enb_ue_id, erab->erab_id, erab->qci);
            // Other rows end after the QCI, because the rate columns are filled only for GBR
            // bearers of LTE UEs.
            if (erab->gbr && ue->type == UE_TYPE_LTE) {
                // Three separate buffers are needed because the three numbers are formatted before
                // mon_printf reads any of them.
                char a[32], b[32], m[32];
                const int64_t gbr[2] = {erab->dl_gbr, erab->ul_gbr};
                const int64_t mbr[2] = {(int64_t)erab->dl_mbr, (int64_t)erab->ul_mbr};
                const float bpr[2] = {cm->gbr_init_dl_bits_per_re, cm->gbr_init_ul_bits_per_re};
                int64_t *tot[2] = {dl_re, ul_re};
                for (int d = 0; d < 2; d++) {
                    // Converts bits per second to RE per second with the cell's initial
                    // bits-per-RE estimate: 1000000 bit/s at 4 bits per RE is 250000. A factor of
                    // 0 gives 0 rather than a division by zero.
                    const int64_t re = bpr[d] > 0 ? llround((double)gbr[d] / bpr[d]) : 0;
                    if (tot[d])
                        *tot[d] += re;
                    mon_printf(mon, "%5s %5s %5s ", lte_format_number_si(m, sizeof(m), mbr[d]),
                               lte_format_number_si(a, sizeof(a), gbr[d]),
                               lte_format_number_si(b, sizeof(b), re));
                }
            }
            mon_printf(mon, "\n");
        }
    };
    FOR_LIST(p, &enb->lte_cell_list)
    {
        CellCommon *cm = cell_of_kind_link(p);
        LteCell *cell = reinterpret_cast<LteCell *>(cm);
        int64_t dl_re = 0, ul_re = 0;
        FOR_LIST(q, &cm->ue_list)
        {
            UECommon *ue = ue_of_link(q);
            if (ue->state != UE_STATE_CONNECTED && ue->state != UE_STATE_STOPPED)
                continue;
            print_ue_erabs(cm, ue, &dl_re, &ul_re);
        }
        // The summary is left out when both sums are zero. Its percentages are relative to the GBR
        // limit divided by its ratio, so 100% is the limit itself only when the ratio is 1. A zero
        // ratio shows 0.0%.
        if (dl_re || ul_re) {
            char a[32], b[32];
            const double dl_cap =
                    cell->gbr_dl_ratio > 0 ? cm->gbr_dl_limit / cell->gbr_dl_ratio : 0;
            const double ul_cap =
                    cell->gbr_ul_ratio > 0 ? cm->gbr_ul_limit / cell->gbr_ul_ratio : 0;
            mon_printf(mon, "[cell %03x GBRre: DL=%s (%0.1f%%) UL=%s (%0.1f%%)]\n", cm->cell_id,
                       lte_format_number_si(a, sizeof(a), dl_re),
                       dl_cap > 0 ? 100.0 * dl_re / dl_cap : 0.0,
                       lte_format_number_si(b, sizeof(b), ul_re),
                       ul_cap > 0 ? 100.0 * ul_re / ul_cap : 0.0);
        }
    }
    // NB-IoT rows carry no rates and take part in no cell sum, so they are listed only on request
    // and with null totals.
    if (all) {
        FOR_LIST(p, &enb->nb_cell_list)
        {
            CellCommon *cm = cell_of_kind_link(p);
            FOR_LIST(q, &cm->ue_list)
            {
                UECommon *ue = ue_of_link(q);
                if (ue->state != UE_STATE_CONNECTED && ue->state != UE_STATE_STOPPED)
                    continue;
                print_ue_erabs(cm, ue, nullptr, nullptr);
            }
        }
    }
    return 0;
}

// The optional fourth argument selects an SRB when non-zero; without it, is_srb keeps its initial
// 0 and the DRB with that id is used.
int
enb_mon_rlc_drop_rate(MonCtx *mon, int argc, char **argv)
{
    unsigned long id, rb_id, rate, is_srb = 0;
    if (argc < 4 || argc > 5 || parse_unsigned(argv[1], &id) < 0 ||
        parse_unsigned(argv[2], &rb_id) < 0 || parse_unsigned(argv[3], &rate) < 0 ||
        (argc == 5 && parse_unsigned(argv[4], &is_srb) < 0)) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (rate > 100) {
        mon_printf(mon, "rate percentage not in [0;100] range\n");
        return -1;
    }
    // Ids above INT32_MAX become "not found" instead of being truncated to the id of another UE.
    // The bearer id below gets the same treatment.
    UECommon *ue =
            id <= INT32_MAX ? enb_find_ue_by_id(enb_of(mon), (int)id, false, false) : nullptr;
    if (!ue) {
        mon_printf(mon, "UE context not found\n");
        return -1;
    }
    const int type = is_srb ? RB_TYPE_SRB : RB_TYPE_DRB;
    Rb *rb = rb_id <= INT32_MAX ? rbs_find_rb(&ue->rbs, type, (int)rb_id) : nullptr;
    if (!rb) {
        mon_printf(mon, "%cRB %u not found\n", is_srb ? 'S' : 'D', (unsigned)rb_id);
        return -1;
    }
    rb_set_rlc_drop_rate(rb, (int)rate);
    return 0;
}

// Unlike the cell commands, the UE id is read in base 10, so "010" means 10 and "0x10" is a syntax
// error. Negative or oversized ids become a null UE, which the helper reports as not found.
int
enb_mon_pdcch_order_prach(MonCtx *mon, int argc, char **argv)
{
    long id;
    if (argc != 2 || enb_mon_parse_long(argv[1], 10, &id) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    UECommon *ue = id >= 0 && id <= INT32_MAX
                           ? enb_find_ue_by_id(enb_of(mon), (int)id, false, false)
                           : nullptr;
    const char *err = ue_trigger_pdcch_order_prach(ue);
    if (err) {
        mon_printf(mon, "%s\n", err);
        return -1;
    }
    return 0;
}

static void
format_utc(char *buf, size_t size, int64_t ms)
{
    // Rounds down for times before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, the second before
    // the epoch, where plain division would give 0.
    const time_t s = (time_t)(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm tm;
    gmtime_r(&s, &tm);
    strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
}

// Prints the system clock, TAI and, if there is at least one cell, the radio time with the frame
// counters of the first cell.
int
enb_mon_time(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    char buf[64];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    format_utc(buf, sizeof(buf), (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
    mon_printf(mon, "OS UTC time: %s\n", buf);
    // The TAI count goes through the same calendar conversion with no leap second correction, so
    // this line shows the TAI reading itself.
    format_utc(buf, sizeof(buf), lte_get_tai_time_ms());
    mon_printf(mon, "OS TAI time: %s\n", buf);
    ListHead *first = enb->cell_list.next;
    if (first && first != &enb->cell_list) {
        CellCommon *cm = cell_of_link(first);
        // The radio time: the TTI counter from the ports' common start, on
        // the time scale of the frame numbers (system clock, or the RF front
        // end's clock); before the radio starts, from the front end's offset.
        const int64_t rf_ms = enb->tti + (enb->time_origin_set ? enb->start_time_ms
                                                               : enb->rf_frontend_time_offset);
        format_utc(buf, sizeof(buf), rf_ms);
        // These stay 0 when the first cell is not an LTE cell.
        int hfn = 0, sfn = 0, sf = 0;
        if (cm->type == CELL_TYPE_LTE) {
            const LteCell *cell = reinterpret_cast<const LteCell *>(cm);
            hfn = cell->clk.hfn;
            sfn = cell->clk.sfn;
            sf = cell->clk.sf;
            // The cell's clock is moved back by its subframe offset plus the port latency, less
            // one and scaled down by dl_mu. With offset 0, latency 5 and dl_mu 1 the shift is (5 -
            // 1) >> 1 = 2 subframes. tti_add carries the step through subframe, frame and hyper
            // frame.
            int adv = cm->subframe_offset;
            if (cm->rf_port && cm->rf_port->latency > 0)
                adv += (cm->rf_port->latency - 1) >> cm->rf_port->dl_mu;
            tti_add(&hfn, &sfn, &sf, -adv);
        }
        // The millisecond part is made non-negative to match the rounding in format_utc: for -1 ms
        // it is 999, counted from the second before.
        mon_printf(mon, "eNB RF time: %s.%03d [hyper_frame=%d, frame=%d, subframe=%d]\n", buf,
                   (int)(((rf_ms % 1000) + 1000) % 1000), hfn, sfn, sf);
    }
    mon_printf(mon, "LTE SIB16 / NR SIB9 time source: %s\n",
               enb->internal_time_ref == 1 ? "RF time" : "OS clock");
    return 0;
}

// Only requests the stop and returns; nothing is torn down in this call. The store is atomic
// because engine_state can be read from another thread.
int
enb_mon_quit(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
    // No prompt after the last command.
    mon_set_input_suspended(mon, 1);
    return 0;
}

// Adapts the monitor to the printf-like callback expected by enb_network_gtp_print, with the
// monitor as its opaque pointer.
static void
mem_print(void *opaque, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    mon_vprintf(static_cast<MonCtx *>(opaque), format, ap);
    va_end(ap);
}

// Prints the allocator statistics when the TVK allocator is in use, then the GTP state if the
// network layer exists.
int
enb_mon_mem(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    if (tvk_alloc_mode() == TVK_ALLOC_TVK) {
        // Collected first so that the text follows the console's output
        // (a remote `cmd` returns it to its client).
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        if (f) {
            tvk_alloc_fprint_stats(f);
            // Closing the stream flushes it and makes text and len final, so text must not be read
            // earlier. The buffer then belongs to this function.
            fclose(f);
            // Sends one line per mon_printf call, newline included. A last line without a newline
            // is sent by its length, and the loop stops at the terminating zero.
            for (char *line = text; line && *line;) {
                char *nl = strchr(line, '\n');
                const int n = nl ? (int)(nl - line + 1) : (int)strlen(line);
                mon_printf(mon, "%.*s", n, line);
                line += n;
            }
            // open_memstream allocates with malloc, so the buffer goes back through free and not
            // through the project's allocator.
            free(text);
        }
    }
    if (enb->net)
        enb_network_gtp_print(enb->net, mem_print, mon);
    return 0;
}

int
enb_mon_log_status(MonCtx *mon, int argc, char **)
{
    // With arguments there is nothing to add: the three dump settings are shown only for the bare
    // command.
    if (argc > 1)
        return 0;
    EnbCtx *enb = enb_of(mon);
    mon_printf(mon, "BCCH dump:   %s\n", enb->bcch_dump ? "on" : "off");
    mon_printf(mon, "MIB dump:    %s\n", enb->mib_dump ? "on" : "off");
    mon_printf(mon, "Signal dump: %s\n", enb->signal_dump ? "on" : "off");
    return 0;
}

// Ends a running status display and gives the console back. Without an active display it returns
// early, so the input suspension set by "quit" stays in place.
void
enb_mon_display_stop(MonCtx *mon)
{
    EnbCtx *enb = static_cast<EnbCtx *>(mon->opaque);
    // Input suspended without a display (after "quit"): nothing to end.
    if (!enb || !enb->status_type)
        return;
    // The cpu/spl displays of the radio front end and the per-cell
    // statistics hooks belong to the status display, which owns its timer.
    enb_status_display_stop(enb);
    // The display is stopped before the prompt and input return, so its output does not run into
    // the prompt.
    mon_set_prompt(mon, "(enb) ");
    mon_set_input_suspended(mon, 0);
}
