// Public warnings on a standalone NR cell (see the header).
#include "enb/nr_mac/nr_pws.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_rrc/nr_sib1.h"

#include <initializer_list>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

enum {
    kSib6 = 4, ///< sib-TypeAndInfo choices (and SIB-TypeInfo types) of the warning SIBs
    kSib7 = 5,
    kSib8 = 6,
};

[[noreturn]] void
pws_oom(void)
{
    fprintf(stderr, "NR public warning: out of memory\n");
    exit(1);
}

void pws_warn(NrCell *cell, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A warning line in the cell's log (RRC layer).
void
pws_warn(NrCell *cell, const char *fmt, ...)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_RRC] < LOG_LEVEL_WARN)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_WARN);
    lte_log_set_ids(log, -1, LOG_DIR_NONE, (int)cell->cell_common.cell_id);
    lte_log_printf(log, "%s\n", buf);
    lte_log_stop(log);
}

NrRrc_SystemInformation_IEs_sib_TypeAndInfo_item *
first_sib(NrRrc_BCCH_DL_SCH_Message *m)
{
    auto &l = m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation
                      .sib_TypeAndInfo;
    return l.count ? &l.elems[0] : nullptr;
}

// The legacy-list position of the warning message whose first SIB is
// @p sib_type, -1 none. Only the messages this file made count: an
// operator's SI message carrying the same SIB type stays.
int
find_warning_msg(const NrCell *cell, int sib_type)
{
    const NrSiConfig *si = &cell->si;
    for (int i = 0; i < si->n_sched_sibs; i++) {
        const NrBcchMsg *bc = &si->sched_sibs[i];
        if (bc->rebuild_cb != nr_pws_segment_advance || !bc->msg)
            continue;
        const auto *s = first_sib(bc->msg);
        if (s && (int)s->choice == sib_type)
            return i;
    }
    return -1;
}

// Removes the warning message of @p sib_type. @return 1 when one was removed
int
remove_warning_msg(NrCell *cell, int sib_type)
{
    const int i = find_warning_msg(cell, sib_type);
    if (i < 0)
        return 0;
    nr_si_msg_remove(cell, i + 1);
    return 1;
}

// A new warning message of @p sib_type in the cell's SI list and in SIB1
// (one of the same type is replaced first), its SIB value to be filled as
// segment 0. Null when SIB1's scheduling list is full.
NrBcchMsg *
new_warning_msg(NrCell *cell, int sib_type)
{
    NrSiConfig *si = &cell->si;
    remove_warning_msg(cell, sib_type);
    if (!si->sib1_msg)
        return nullptr;
    if (si->n_sched_sibs >= NR_SI_MAX_MSGS) {
        pws_warn(cell, "warning SIB%d not broadcast: %d SI messages already scheduled",
                 sib_type + 2, si->n_sched_sibs);
        return nullptr;
    }
    NrBcchMsg *bc = nr_sib1_add_sib_mapping(cell, cell->pws_si_periodicity, sib_type);
    bc->rebuild_cb = nr_pws_segment_advance;
    // The SI window of message n starts (n - 1) windows into the period
    // (TS 38.331 5.2.2.3.2): one beyond the period never comes.
    const int w = nr_si_window_slots[si->si_window_length < 9 ? si->si_window_length : 0];
    const int per = cell->pws_si_periodicity >= 0 && cell->pws_si_periodicity < 7
                            ? cell->pws_si_periodicity
                            : 0;
    const int64_t period_slots = (int64_t)cell->slots_per_frame * nr_si_periodicity_rf[per];
    if ((int64_t)(si->n_sched_sibs - 1) * w >= period_slots)
        pws_warn(cell, "warning SIB%d: SI window %d lies beyond its period of %d frames",
                 sib_type + 2, si->n_sched_sibs, nr_si_periodicity_rf[per]);
    return bc;
}

// The identifiers every warning SIB starts with.
void
set_ids(ASN1BitString *id, ASN1BitString *sn, uint16_t message_id, uint16_t serial)
{
    if (set_bit_string(id, 16, message_id) < 0 || set_bit_string(sn, 16, serial) < 0)
        pws_oom();
}

void
set_octets(ASN1OctetString *s, const uint8_t *data, int len)
{
    if (asn1_set_octet_string_bytes(s, data, (uint64_t)(len > 0 ? len : 0)) < 0)
        pws_oom();
}

// Encodes segment @p m of @p bc (freed unless it is the message's own value,
// segment 0, kept for the scheduling information that SIB1 is rebuilt from).
void
add_segment(NrCell *cell, NrBcchMsg *bc, NrRrc_BCCH_DL_SCH_Message *m)
{
    nr_sib_list_add(cell->cell_common.enb, &bc->nb_segments, &bc->segments, m);
    if (m != bc->msg)
        asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, m);
}

// SIB7 or SIB8 segments of the contents (and of the coordinates).
int
add_segmented(NrCell *cell, int sib_type, uint16_t message_id, uint16_t serial,
              const uint8_t *contents, int len, uint8_t dcs, const uint8_t *coords, int coords_len)
{
    if (!contents || len <= 0)
        return 0;
    const int c = coords && coords_len > 0 ? coords_len : 0;
    int e = 0, truncated = 0;
    const int n = pws_segment_count(len, c, cell->pws_max_segment_len, &e, &truncated);
    if (n < 0) {
        pws_warn(cell,
                 "warning SIB%d not broadcast: %d coordinate bytes leave no room in %d "
                 "segments of %d bytes",
                 sib_type + 2, c, PWS_MAX_SEGMENTS, cell->pws_max_segment_len);
        return -1;
    }
    if (truncated > 0)
        pws_warn(cell, "warning SIB%d cut: %d bytes beyond %d segments are not broadcast",
                 sib_type + 2, truncated, PWS_MAX_SEGMENTS);
    NrBcchMsg *bc = new_warning_msg(cell, sib_type);
    if (!bc)
        return -1;
    const int per_seg = cell->pws_max_segment_len - e;
    int off = 0, coff = 0;
    for (int i = 0; i < n; i++) {
        NrRrc_BCCH_DL_SCH_Message *m = i == 0 ? bc->msg : nr_sib_new(sib_type);
        auto *item = first_sib(m);
        const int seg_len = len - off < per_seg ? len - off : per_seg;
        const uint32_t seg_type = i == n - 1 ? 1 : 0; // lastSegment : notLastSegment
        // The fields SIB7 and SIB8 share.
        const auto fill = [&](auto *s) {
            set_ids(&s->messageIdentifier, &s->serialNumber, message_id, serial);
            s->warningMessageSegmentType = seg_type;
            s->warningMessageSegmentNumber = (uint32_t)i;
            set_octets(&s->warningMessageSegment, contents + off, seg_len);
            if (i == 0) {
                s->dataCodingScheme_present = 1;
                set_octets(&s->dataCodingScheme, &dcs, 1);
            }
        };
        if (sib_type == kSib7) {
            fill(&item->u.sib7);
        } else {
            NrRrc_SIB8 *s = &item->u.sib8;
            fill(s);
            if (coff < c) {
                const int cl = c - coff < e ? c - coff : e;
                s->warningAreaCoordinatesSegment_present = 1;
                set_octets(&s->warningAreaCoordinatesSegment, coords + coff, cl);
                coff += cl;
            }
        }
        off += seg_len > 0 ? seg_len : 0;
        add_segment(cell, bc, m);
    }
    // The first window moves to segment 0.
    bc->cur_segment = bc->nb_segments - 1;
    return n;
}

// Whether the cell broadcasts system information, so warnings.
bool
broadcasts_si(const NrCell *cell)
{
    return cell->sa && cell->sib_enable && cell->si.sib1_msg;
}

// The cell broadcasts this very ETWS or CMAS warning.
bool
on_air(const NrCell *cell, int kind, uint16_t id, uint16_t serial)
{
    const NrPwsState *p = &cell->pws;
    if (!(p->flags & kind))
        return false;
    return kind == NR_PWS_ETWS ? p->etws_msg_id == id && p->etws_serial == serial
                               : p->cmas_msg_id == id && p->cmas_serial == serial;
}

// Calls @p f (cell, k) for each NR cell the NGAP host lists, k its position
// there: the standalone cells with a PLMN, in creation order (at most 64).
template <typename F>
void
for_each_host_cell(EnbCtx *enb, F f)
{
    int k = 0;
    for (ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list && k < 64;
         q = q->next) {
        NrCell *cell = list_entry(q, NrCell, cell_common.kind_link);
        if (!cell->sa || cell->plmn_count <= 0)
            continue;
        f(cell, k++);
    }
}

} // namespace

void
nr_pws_segment_advance(NrCell *cell, NrBcchMsg *bc, int slot_offset)
{
    (void)cell;
    (void)slot_offset;
    if (bc->nb_segments > 0)
        bc->cur_segment = bc->cur_segment + 1 < bc->nb_segments ? bc->cur_segment + 1 : 0;
}

void
nr_pws_stop(NrCell *cell, int flags)
{
    const int kinds = flags & cell->pws.flags & (NR_PWS_ETWS | NR_PWS_CMAS);
    if (!kinds)
        return;
    if (kinds & NR_PWS_ETWS) {
        remove_warning_msg(cell, kSib6);
        remove_warning_msg(cell, kSib7);
    }
    // Without any SI message left there is no SIB8 to look for.
    if ((kinds & NR_PWS_CMAS) && cell->si.n_sched_sibs > 0)
        remove_warning_msg(cell, kSib8);
    nr_sib1_reencode(cell);
    cell->pws.flags &= (uint8_t)~kinds;
}

int
nr_pws_add_sib6(NrCell *cell, uint16_t message_id, uint16_t serial, const uint8_t warning_type[2])
{
    NrBcchMsg *bc = new_warning_msg(cell, kSib6);
    if (!bc)
        return -1;
    NrRrc_SIB6 *s = &first_sib(bc->msg)->u.sib6;
    set_ids(&s->messageIdentifier, &s->serialNumber, message_id, serial);
    set_octets(&s->warningType, warning_type, 2);
    add_segment(cell, bc, bc->msg);
    bc->cur_segment = 0;
    return 1;
}

int
nr_pws_add_sib7(NrCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *contents,
                int len, uint8_t dcs)
{
    return add_segmented(cell, kSib7, message_id, serial, contents, len, dcs, nullptr, 0);
}

int
nr_pws_add_sib8(NrCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *contents,
                int len, uint8_t dcs, const uint8_t *coords, int coords_len)
{
    return add_segmented(cell, kSib8, message_id, serial, contents, len, dcs, coords, coords_len);
}

uint64_t
nr_pws_write_replace(EnbCtx *enb, const PwsRequest *r)
{
    // A concurrent warning repeated never, yet more than once: nothing.
    if (!enb || (r->concurrent && r->repetition_period == 0 && r->n_broadcasts != 1))
        return 0;
    const bool etws = r->has_warning_type;
    const bool has_msg = r->contents && r->contents_len > 0 && r->has_dcs;
    if (!etws && !has_msg)
        return 0;
    const int kind = etws ? NR_PWS_ETWS : NR_PWS_CMAS;
    // The secondary notification of a non-concurrent ETWS warning only when
    // it is broadcast at all.
    const bool secondary = etws && has_msg &&
                           (r->concurrent || (r->n_broadcasts != 0 &&
                                              (r->repetition_period != 0 || r->n_broadcasts == 1)));
    uint64_t mask = 0;
    for_each_host_cell(enb, [&](NrCell *cell, int k) {
        if (!broadcasts_si(cell) || on_air(cell, kind, r->message_id, r->serial))
            return;
        // A concurrent warning replaces only its own kind.
        nr_pws_stop(cell, r->concurrent ? kind : NR_PWS_ETWS | NR_PWS_CMAS);
        NrPwsState *p = &cell->pws;
        int started;
        if (etws) {
            p->etws_msg_id = r->message_id;
            p->etws_serial = r->serial;
            started = nr_pws_add_sib6(cell, r->message_id, r->serial, r->warning_type) > 0;
            if (started && secondary)
                nr_pws_add_sib7(cell, r->message_id, r->serial, r->contents, r->contents_len,
                                r->dcs);
        } else {
            p->cmas_msg_id = r->message_id;
            p->cmas_serial = r->serial;
            started = nr_pws_add_sib8(cell, r->message_id, r->serial, r->contents, r->contents_len,
                                      r->dcs, r->coords, r->coords_len) > 0;
        }
        // Paging announces only a warning that is on air.
        if (started) {
            p->flags |= (uint8_t)kind;
            mask |= 1ull << k;
        }
    });
    return mask;
}

uint64_t
nr_pws_cancel(EnbCtx *enb, uint16_t message_id, uint16_t serial, int all)
{
    uint64_t mask = 0;
    if (!enb)
        return 0;
    for_each_host_cell(enb, [&](NrCell *cell, int k) {
        int kinds = 0;
        for (int kind : {NR_PWS_ETWS, NR_PWS_CMAS})
            if ((cell->pws.flags & kind) && (all || on_air(cell, kind, message_id, serial)))
                kinds |= kind;
        if (!kinds)
            return;
        nr_pws_stop(cell, kinds);
        mask |= 1ull << k;
    });
    return mask;
}
