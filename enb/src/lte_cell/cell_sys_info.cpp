// System information and RRC defaults of an LTE cell: SIB1 built from keys or
// given whole, the SI messages of `sib_sched_list` with their scheduling
// information, the SIB1 fields that always come from the cell, the
// signalling and data bearer defaults and the other RRC-level keys.
#include "lte_cell_priv.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/json_parse.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "libcutils/alloc.h"
#include "nas/rrc_log.h"

#include <algorithm>
#include <initializer_list>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <utility>

namespace
{

// Type descriptor of the whole BCCH-DL-SCH message. Decoding, allocating, trial encoding and
// freeing must use the same descriptor, since it tells the ASN.1 library which nested buffers a
// value owns.
const ASN1Type *const msg_type = asn1_type_lte_rrc_BCCH_DL_SCH_Message;

// Ends the process, so callers may use a pointer right after the check without unwinding a
// half-built cell.
[[noreturn]] void
oom()
{
    fprintf(stderr, "LTE cell: out of memory\n");
    exit(1);
}

// Makes room for `wanted` elements but leaves the list's count alone. Callers set the count
// themselves afterwards, because it is the count that tells how many entries the list holds.
template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, wanted, 1) < 0)
        oom();
}

// A request for zero elements still allocates one, so an empty configuration array gives a
// non-null pointer. Callers count on zero filling, as with `has_plmn_lac`, which is set just for
// entries that carry a PLMN.
template <typename T>
T *
zalloc(size_t n)
{
    void *p = tvk_mallocz(sizeof(T) * (n ? n : 1));
    if (!p)
        oom();
    return static_cast<T *>(p);
}

// si-Periodicity in radio frames: rf8 .. rf512.
constexpr int16_t si_periodicity_rf[7] = {8, 16, 32, 64, 128, 256, 512};
// Window lengths in the order of the si-WindowLength enumeration. SIB1 stores the position in this
// list and not the milliseconds: 10 ms is stored as 3.
constexpr int16_t si_window_ms[7] = {1, 2, 5, 10, 15, 20, 40};

// Meaningful just when the message holds SIB1, that is with both choice fields at 0 and 1.
// lte_cell_read_si sets or checks them before anything goes through this pointer.
LteRrc_SystemInformationBlockType1 *
sib1_of(BcchSched *b)
{
    return &b->msg->message.u.c1.u.systemInformationBlockType1;
}

// Valid for a message whose outer choice, c1 choice and criticalExtensions choice are all 0. The
// reading loop in lte_cell_read_si checks the three before it looks at the list, since another
// choice would reinterpret the union's memory.
LteRrc_SystemInformation_r8_IEs_sib_TypeAndInfo *
sibs_of(LteRrc_BCCH_DL_SCH_Message *m)
{
    return &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                    .sib_TypeAndInfo;
}

// The v12j0 extension list held in SIB1's late extension, copied into @p out.
struct V12j0Copy {
    // Destination owned by the caller. It must be an initialised value, because its old content is
    // cleared before the copy.
    LteRrc_SchedulingInfoList_v12j0 *out;
    int found;
};

// Callback taking a decoded late extension and an opaque V12j0Copy. It walks the chain of nested
// extensions one release at a time and stops at the first link not marked present, in which case
// the destination keeps what it had.
void
take_v12j0(LteRrc_SystemInformationBlockType1_v8h0_IEs *v8h0, void *opaque)
{
    auto *c = static_cast<V12j0Copy *>(opaque);
    if (!v8h0->nonCriticalExtension_present)
        return;
    // Each level is embedded in the one before it, so the address can be taken at any time, but
    // its fields mean something just when the outer presence flag is set.
    auto *v9e0 = &v8h0->nonCriticalExtension;
    if (!v9e0->nonCriticalExtension_present)
        return;
    auto *v10j0 = &v9e0->nonCriticalExtension;
    if (!v10j0->nonCriticalExtension_present)
        return;
    auto *v10l0 = &v10j0->nonCriticalExtension;
    if (!v10l0->nonCriticalExtension_present)
        return;
    auto *v10x0 = &v10l0->nonCriticalExtension;
    if (!v10x0->nonCriticalExtension_present ||
        !v10x0->nonCriticalExtension.schedulingInfoList_v12j0_present)
        return;
    // Clearing first releases what the destination holds. The copy then has to own its memory,
    // since the caller frees the decoded source as soon as this returns.
    asn1_clear_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0, c->out);
    if (asn1_copy_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0, c->out,
                        &v10x0->nonCriticalExtension.schedulingInfoList_v12j0))
        oom();
    c->found = 1;
}

// Decodes one message object of the configuration as BCCH-DL-SCH-Message.
LteRrc_BCCH_DL_SCH_Message *
decode_msg(JSONValue *v)
{
    // A decode that fails and one that yields nothing are both fatal, so callers use the result
    // without a null check.
    void *out = nullptr;
    if (asn1_decode_message_json(v, msg_type, &out, 1) < 0 || !out)
        json_fatal(v);
    return static_cast<LteRrc_BCCH_DL_SCH_Message *>(out);
}

} // namespace

// Writes a PLMN into its ASN.1 form from three bytes holding the digits in reading order, which is
// not the swapped nibble order of NAS messages. The bytes 00 10 1F give the digits 0 0 1 0 1 F,
// hence MCC 001 and MNC 01.
void
asn1_mcc_mnc_set(LteRrc_PLMN_Identity *id, const uint8_t plmn[3])
{
    // The digits in reading order, high nibble first; a last digit F marks
    // a two-digit MNC.
    int d[6];
    // Even positions take the high nibble and odd positions the low one; `i / 2` selects the byte.
    for (int i = 0; i < 6; i++)
        d[i] = (plmn[i / 2] >> (i & 1 ? 0 : 4)) & 15;
    // The MCC is optional in a PLMN list, where a missing one is taken from the preceding entry.
    // Writing it here makes the entry independent of its place in the list.
    id->mcc_present = 1;
    seq_grow(&id->mcc.elems, &id->mcc.capacity, 3);
    id->mcc.count = 3;
    for (int i = 0; i < 3; i++)
        id->mcc.elems[i] = (uint32_t)d[i];
    // With F as the sixth digit the count is 2 and the filler is not copied. Any other value there
    // is taken as the third MNC digit.
    const int n_mnc = d[5] == 15 ? 2 : 3;
    seq_grow(&id->mnc.elems, &id->mnc.capacity, 3);
    id->mnc.count = (uint64_t)n_mnc;
    for (int i = 0; i < n_mnc; i++)
        id->mnc.elems[i] = (uint32_t)d[3 + i];
}

// Builds the 28-bit cell identity with the base station identifier in the upper bits and the cell
// number in what remains. With the default 20-bit identifier, 0x1A2D0 and cell 1 give 0x1A2D001.
uint32_t
lte_cell_identity(int enb_type, uint32_t enb_id, uint32_t cell_id)
{
    // `bits` is the identifier's width and `mask` covers the other 28 - bits positions, so the two
    // must change together: 18 bits leave 10, hence 1023, and 21 bits leave 7, hence 127.
    int bits;
    uint32_t mask;
    switch (enb_type) {
    case LTE_ENB_TYPE_SHORT_MACRO:
        bits = 18;
        mask = 1023;
        break;
    case LTE_ENB_TYPE_LONG_MACRO:
        bits = 21;
        mask = 127;
        break;
    // A home base station uses the full 28 bits for its identifier. The mask of 0 therefore drops
    // the cell number.
    case LTE_ENB_TYPE_HOME:
        bits = 28;
        mask = 0;
        break;
    default:
        bits = 20;
        mask = 255;
        break;
    }
    // The cell number is cut to its field without an error, so with an 8-bit field 257 becomes 1.
    // The last mask removes identifier bits that were shifted beyond bit 27.
    return ((enb_id << (28 - bits)) | (cell_id & mask)) & 0x0FFFFFFFu;
}

// Returns 0 on success and -1 on a bad value. The result is 0 for not barred, 1 for barred and 2
// for the string "auto".
int
parse_cell_barred(const JSONValue *obj, int *out)
{
    JSONValue *v = json_object_get(obj, "cell_barred");
    // A missing key is a success that leaves `*out` untouched, so the caller must set its default
    // beforehand.
    if (!v)
        return 0;
    // The string form has to be handled before the boolean read below, which is meant for the
    // plain true or false form.
    if (json_get_type(v) == JSON_TYPE_STRING) {
        if (strcmp(json_get_string(v), "auto") != 0) {
            json_error(v, "field 'cell_barred': unexpected value");
            return -1;
        }
        *out = 2;
        return 0;
    }
    int b;
    if (json_get_bool(obj, "cell_barred", &b) < 0)
        return -1;
    *out = b ? 1 : 0;
    return 0;
}

/* ---- SIB1 and the SI messages ---- */

void
lte_cell_read_si(LteCell *cell, const LteCellConfig *cc)
{
    // First step of the system information setup: it fills `cell->bcch` with the decoded SIB1 and
    // SI messages, which the later key readers and lte_cell_fill_and_encode_si then look at and
    // edit. Configuration errors end the process, so no partial state is handed back.
    JSONValue *obj = cc->h.obj;
    BcchSched *b = &cell->bcch;
    init_list_head(&b->pending_updates);

    // 1, 2. SIB1, given or from keys.
    JSONValue *sib1_v = json_object_get(obj, "sib1");
    // Decides for the rest of the function where the scheduling data comes from: a given SIB1
    // already holds its list, while one built from keys gets it from the messages.
    const int explicit_sib1 = sib1_v != nullptr;
    if (explicit_sib1) {
        b->msg = decode_msg(sib1_v);
        // Both choices are checked before sib1_of is used, since it would otherwise read another
        // member of the union.
        if (b->msg->message.choice != 0)
            config_error_exit("sib1: expecting c1 message type");
        if (b->msg->message.u.c1.choice != 1)
            config_error_exit("sib1: expecting sib1 content");
        const LteRrc_SystemInformationBlockType1 *s = sib1_of(b);
        cell->cell_common.cell_barred = s->cellAccessRelatedInfo.cellBarred != 1; // notBarred
        // An absent p-Max is recorded as CELL_P_MAX_ABSENT, the same marker the key-built branch
        // uses, so readers of `p_max` need not know how SIB1 was made.
        cell->cell_common.p_max = (int8_t)(s->p_Max_present ? s->p_Max : (int)CELL_P_MAX_ABSENT);
    } else {
        // parse_cell_barred leaves this 0 when the key is missing, so a cell is not barred by
        // default. The value 2 for "auto" is stored as it is and counts as barred wherever the
        // field is tested for zero.
        int barred = 0;
        if (parse_cell_barred(obj, &barred) < 0)
            json_fatal(obj);
        cell->cell_common.cell_barred = barred;
        b->msg = static_cast<LteRrc_BCCH_DL_SCH_Message *>(asn1_new_value(msg_type));
        if (!b->msg)
            oom();
        // Selects c1 and then SIB1 within it. The encoder follows these choices, so they have to
        // agree with the member that sib1_of returns.
        b->msg->message.choice = 0;
        b->msg->message.u.c1.choice = 1;
        LteRrc_SystemInformationBlockType1 *s = sib1_of(b);
        s->cellAccessRelatedInfo.intraFreqReselection =
                json_get_bool_fatal(obj, "intra_freq_reselection") ? 0 : 1; // allowed, notAllowed
        // The value goes out in the units of the ASN.1 field, which are steps of 2 dB: -70 stands
        // for -140 dBm.
        s->cellSelectionInfo.q_RxLevMin = json_get_int_range_fatal(obj, "q_rx_lev_min", -70, -22);
        // The ASN.1 field starts at 1, so 0, which is also the default, is expressed by leaving
        // the field out.
        const int off = json_get_int_range_opt_fatal(obj, "q_rx_lev_min_offset", 0, 8, 0);
        if (off) {
            s->cellSelectionInfo.q_RxLevMinOffset_present = 1;
            s->cellSelectionInfo.q_RxLevMinOffset = (uint32_t)off;
        }
        // The default 0 lies outside the accepted range of -34 to -3 and so serves as the mark for
        // a missing key. The offset key below is read just when this one is given.
        const int q_qual_min = json_get_int_range_opt_fatal(obj, "q_qual_min", -34, -3, 0);
        if (q_qual_min) {
            // The quality threshold sits two extensions deep. Both presence flags are needed, as
            // the encoder skips everything behind a flag that is 0.
            s->nonCriticalExtension_present = 1;
            auto *v920 = &s->nonCriticalExtension.nonCriticalExtension;
            s->nonCriticalExtension.nonCriticalExtension_present = 1;
            v920->cellSelectionInfo_v920_present = 1;
            v920->cellSelectionInfo_v920.q_QualMin_r9 = q_qual_min;
            const int qoff = json_get_int_range_opt_fatal(obj, "q_qual_min_offset", 0, 8, 0);
            if (qoff) {
                v920->cellSelectionInfo_v920.q_QualMinOffset_r9_present = 1;
                v920->cellSelectionInfo_v920.q_QualMinOffset_r9 = (uint32_t)qoff;
            }
        }
        // The default is a marker and not a power, so it must not reach SIB1; p-Max is written
        // just when a real value was given.
        const int p_max = json_get_int_range_opt_fatal(obj, "p_max", -30, 33, CELL_P_MAX_ABSENT);
        cell->cell_common.p_max = (int8_t)p_max;
        if (p_max != CELL_P_MAX_ABSENT) {
            s->p_Max_present = 1;
            s->p_Max = p_max;
        }
        // Stored as a position in `si_window_ms`. lte_cell_read_si_keys later turns it back into
        // milliseconds.
        s->si_WindowLength =
                (uint32_t)json_get_enum_int_fatal(obj, "si_window_length", si_window_ms, 7);
        s->systemInfoValueTag = (uint32_t)json_get_int_range_fatal(obj, "si_value_tag", 0, 31);
    }

    // 3. The SI messages.
    JSONValue *list = json_get_array_fatal(obj, "sib_sched_list");
    const int n = json_array_length(list);
    // At least one message is needed because SIB2 is taken from the first.
    if (n < 1 || n > BCCH_MAX_SI_CONFIG)
        json_error_fatal(list, "invalid array length");
    // Messages and the given scheduling entries are paired by position, entry k describing message
    // k, so the two lists must have the same length.
    if (explicit_sib1 && (int)sib1_of(b)->schedulingInfoList.count != n)
        json_error_fatal(list, "expecting %d elements", (int)sib1_of(b)->schedulingInfoList.count);
    // The scheduler grows and frees this array with the ASN.1 allocator.
    b->sched_sibs = static_cast<SchedSib *>(asn1_mallocz(sizeof(SchedSib) * (size_t)n));
    if (!b->sched_sibs)
        oom();
    b->n_sched_sibs = n;
    int need_v12j0 = 0;
    for (int k = 0; k < n; k++) {
        JSONValue *e = json_array_get(list, k);
        // The same JSON object serves twice: it is decoded as an ASN.1 message here, and its
        // `si_periodicity` key is read further down when SIB1 is built from keys.
        LteRrc_BCCH_DL_SCH_Message *m = decode_msg(e);
        SchedSib *s = &b->sched_sibs[k];
        s->msg = m;
        // The three choice checks must come before sibs_of, which assumes a Release 8 system
        // information message.
        if (m->message.choice != 0)
            json_error_fatal(e, "expecting c1 message type");
        if (m->message.u.c1.choice != 0)
            json_error_fatal(e, "sib_sched_list array must not contain SIB1");
        if (m->message.u.c1.u.systemInformation.criticalExtensions.choice != 0)
            json_error_fatal(e, "not a system information message");
        const auto *sibs = sibs_of(m);
        // An SI message without a block would occupy a scheduling entry while announcing nothing,
        // so it is refused.
        if (sibs->count == 0)
            json_error_fatal(e, "empty system information message");
        // Either way the stored value is the enumeration position, not the number of frames: 32
        // frames is kept as 2. This lets the scheduling step below copy it straight into SIB1.
        if (!explicit_sib1)
            s->si_periodicity =
                    (uint8_t)json_get_enum_int_fatal(e, "si_periodicity", si_periodicity_rf, 7);
        else
            s->si_periodicity = (uint8_t)sib1_of(b)->schedulingInfoList.elems[k].si_Periodicity;
        // One block past this position in any message is enough to require the extension list for
        // the whole cell.
        for (uint64_t i = 0; i < sibs->count; i++)
            if (sibs->elems[i].choice > SIB_POS_V12J0_NEEDED)
                need_v12j0 = 1;
    }

    // 4. SIB2 of the first message.
    b->sib2 = static_cast<LteRrc_SystemInformationBlockType2 *>(
            asn1_find_ext_member(b->sched_sibs[0].msg, SIB_POS_SIB2, nullptr));
    // SIB2 has to be in the first message. Later steps edit SIB2 through this pointer before the
    // messages are encoded.
    if (!b->sib2)
        config_error_exit("SIB2 not found");
    b->sched_sibs[0].refresh_pending = 1;

    // 5, 6. Scheduling information.
    if (need_v12j0) {
        b->sched_info_v12j0 = static_cast<LteRrc_SchedulingInfoList_v12j0 *>(
                asn1_new_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0));
        // Created before the two branches below, both of which use a non-null pointer as the sign
        // that the extension list is wanted.
        if (!b->sched_info_v12j0)
            oom();
    }
    LteRrc_SystemInformationBlockType1 *s1 = sib1_of(b);
    // Builds schedulingInfoList from the decoded messages, one entry per message in the same
    // order, so announced content and actual content agree.
    if (!explicit_sib1) {
        LteRrc_SchedulingInfoList *l = &s1->schedulingInfoList;
        seq_grow(&l->elems, &l->capacity, (uint64_t)n);
        l->count = (uint64_t)n;
        // The extension list gets the same length as the main one, because its entries are matched
        // to the messages by position even when an entry stays empty.
        if (b->sched_info_v12j0) {
            seq_grow(&b->sched_info_v12j0->elems, &b->sched_info_v12j0->capacity, (uint64_t)n);
            b->sched_info_v12j0->count = (uint64_t)n;
        }
        for (int k = 0; k < n; k++) {
            LteRrc_SchedulingInfo *si = &l->elems[k];
            si->si_Periodicity = b->sched_sibs[k].si_periodicity;
            const auto *sibs = sibs_of(b->sched_sibs[k].msg);
            for (uint64_t i = 0; i < sibs->count; i++) {
                const int pos = (int)sibs->elems[i].choice;
                // SIB2 has no value in the SIB type enumeration; its place in the first message is
                // implied, so it is not listed.
                if (pos == SIB_POS_SIB2)
                    continue;
                // When the extension list exists, blocks from SIB_POS_V12J0_MIN on go there and
                // the rest stay in the original list. Without it, all blocks other than SIB2 go to
                // the original list.
                if (b->sched_info_v12j0 && pos >= SIB_POS_V12J0_MIN) {
                    auto *e = &b->sched_info_v12j0->elems[k];
                    // Grown by one per block, since the number that falls into each of the two
                    // lists is not known beforehand.
                    seq_grow(&e->sib_MappingInfo_v12j0.elems, &e->sib_MappingInfo_v12j0.capacity,
                             e->sib_MappingInfo_v12j0.count + 1);
                    e->sib_MappingInfo_v12j0.elems[e->sib_MappingInfo_v12j0.count++] =
                            (uint32_t)(pos - SIB_POS_V12J0_MIN);
                    e->sib_MappingInfo_v12j0_present = 1;
                } else {
                    seq_grow(&si->sib_MappingInfo.elems, &si->sib_MappingInfo.capacity,
                             si->sib_MappingInfo.count + 1);
                    // The message's choice counts from SIB2 while the type enumeration counts from
                    // SIB3, hence the minus one: SIB5 has choice 3 and is announced as 2.
                    si->sib_MappingInfo.elems[si->sib_MappingInfo.count++] = (uint32_t)(pos - 1);
                }
            }
        }
    } else if (b->sched_info_v12j0 && s1->nonCriticalExtension_present &&
               s1->nonCriticalExtension.lateNonCriticalExtension_present) {
        // The extension list of a given SIB1 is kept beside it; octets that
        // do not decode end the creation like any bad configuration value.
        void *v = nullptr;
        ASN1Error err = {};
        // This field is an octet string that itself contains an encoded extension, so it needs a
        // decode of its own after SIB1 has been decoded.
        const auto &late = s1->nonCriticalExtension.lateNonCriticalExtension;
        if (asn1_uper_decode(&v, asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs, late.buf,
                             late.len, &err) < 0)
            json_error_fatal(sib1_v, "sib1: lateNonCriticalExtension: %s", err.message);
        // The wanted list is copied out first and the decoded extension freed after, so nothing in
        // `sched_info_v12j0` may point into `v`.
        V12j0Copy c = {b->sched_info_v12j0, 0};
        take_v12j0(static_cast<LteRrc_SystemInformationBlockType1_v8h0_IEs *>(v), &c);
        asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs, v);
    }
    // Covers a given SIB1 with no late extension as well as one whose extension lacks the list, as
    // the count is 0 in both cases.
    if (explicit_sib1 && b->sched_info_v12j0 && b->sched_info_v12j0->count == 0) {
        // Without a list in the given SIB1, one empty entry per message keeps
        // the entries of messages added later in step with schedulingInfoList
        // (TS 36.331 6.2.2, schedulingInfoList-v12j0).
        seq_grow(&b->sched_info_v12j0->elems, &b->sched_info_v12j0->capacity, (uint64_t)n);
        b->sched_info_v12j0->count = (uint64_t)n;
    }

    // 9. Modification period, from SIB2.
    const LteRrc_RadioResourceConfigCommonSIB *rr = &b->sib2->radioResourceConfigCommon;
    // Holds the enumeration position, where 0 means 32 frames and 3 means 256, and
    // `default_paging_cycle` keeps that form. Code that needs frames has to compute 32 << c.
    const int c = (int)rr->pcch_Config.defaultPagingCycle;
    cell->cell_common.default_paging_cycle = c;
    // The coefficient positions 0 to 3 stand for 2, 4, 8 and 16, hence 2 << position. The Release
    // 13 field has the single value 64 and takes precedence when present.
    const int coeff =
            rr->bcch_Config_v1310_present ? 64 : 2 << (int)rr->bcch_Config.modificationPeriodCoeff;
    // Result in radio frames. A paging cycle position of 2 gives 128 frames, and with a
    // coefficient of 4 the period is 512; with the Release 13 coefficient it is 8192.
    b->mod_period = (32 << c) * coeff;
}

// Reads the keys that depend on SIB1 and so must run after lte_cell_read_si, which supplies the
// window length whether SIB1 was given or built.
void
lte_cell_read_si_keys(LteCell *cell, const LteCellConfig *cc)
{
    JSONValue *obj = cc->h.obj;
    const int w = si_window_length_ms((int)sib1_of(&cell->bcch)->si_WindowLength);
    // Any five consecutive subframes include subframe 0 or 5, which are downlink in every TDD
    // configuration. A window of 1 or 2 ms could fall entirely on uplink subframes.
    if (cell->is_tdd && w < 5)
        config_error_exit("si_WindowLength must be >= 5 ms for TDD");
    JSONValue *offs = json_object_get(obj, "sib_sfn_offset");
    if (offs) {
        const int n = json_get_array_len_range_fatal(offs, 1, BCCH_MAX_SFN_OFFSETS);
        // Offsets count subframes inside the window, so the largest is one less than its length: a
        // 10 ms window accepts 0 to 9.
        for (int i = 0; i < n; i++)
            cell->sib_sfn_offset[i] = json_get_array_int_range_fatal(offs, i, 0, w - 1);
        cell->sib_sfn_offset_count = n;
    } else {
        // Without the key the offsets are derived from window length, duplex mode and bandwidth;
        // the helper fills the array and returns how many it wrote.
        cell->sib_sfn_offset_count =
                bcch_default_sfn_offsets(w, cell->is_tdd, cc->n_rb_dl, cell->sib_sfn_offset);
    }
    cell->sib_enable = (uint8_t)json_get_bool_opt_fatal(obj, "sib_enable", 1);

    // Warning messages: a full segment must fit in one SI message.
    JSONValue *seg_v = json_object_get(obj, "pws_max_segment_len");
    cell->pws_max_segment_len =
            json_get_int_range_opt_fatal(obj, "pws_max_segment_len", 1, 1246, 32);
    cell->pws_si_periodicity =
            json_get_enum_int_opt_fatal(obj, "pws_si_periodicity", si_periodicity_rf, 7, 16);
    if (seg_v) {
        const int len = cell->pws_max_segment_len;
        // Builds a throwaway message for each of the two warning blocks and encodes it, so an
        // oversized segment is found at startup and not when a warning is broadcast. Both are
        // tried because their layouts differ.
        for (int pos : {SIB_POS_SIB11, SIB_POS_SIB12}) {
            LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(pos);
            auto *item = &sibs_of(m)->elems[0];
            // Common handles to the fields of either block, which have different names in the two
            // types. They let the filling code below be written once.
            ASN1BitString *id, *sn;
            ASN1OctetString *seg, *dcs;
            if (pos == SIB_POS_SIB11) {
                auto *s = &item->u.sib11;
                id = &s->messageIdentifier;
                sn = &s->serialNumber;
                seg = &s->warningMessageSegment;
                dcs = &s->dataCodingScheme;
                // The coding scheme is optional, so it is included to make the trial message as
                // long as one that carries it.
                s->dataCodingScheme_present = 1;
                s->warningMessageSegmentNumber = 63;
            } else {
                auto *s = &item->u.sib12_v920;
                id = &s->messageIdentifier_r9;
                sn = &s->serialNumber_r9;
                seg = &s->warningMessageSegment_r9;
                dcs = &s->dataCodingScheme_r9;
                s->dataCodingScheme_r9_present = 1;
                s->warningMessageSegmentNumber_r9 = 63;
            }
            // The content does not matter: in unaligned PER an octet string of a given length
            // takes the same space whatever its bytes are.
            uint8_t *zero = zalloc<uint8_t>((size_t)len);
            if (set_bit_string(id, 16, 0) < 0 || set_bit_string(sn, 16, 0) < 0 ||
                asn1_set_octet_string_bytes(seg, zero, (uint64_t)len) < 0 ||
                set_octet_string(dcs, 1, 0) < 0)
                oom();
            tvk_free(zero);
            uint8_t *bytes = nullptr;
            const int64_t enc = asn1_uper_encode(&bytes, msg_type, m);
            // Just the length is of interest, so the encoding and the message are both freed
            // before the check.
            asn1_free(bytes);
            asn1_free_value(msg_type, m);
            // An encoding failure, reported as a negative length, is refused in the same way as a
            // message that is too long.
            if (enc < 0 || enc > SI_MAX_LEN)
                json_error_fatal(seg_v,
                                 "a warning message segment of %d bytes does not fit in a "
                                 "system information message of %d bytes",
                                 len, SI_MAX_LEN);
        }
    }

    cell->sib16_enable = (uint8_t)json_get_bool_opt_fatal(obj, "sib16_enable", 0);
    if (cell->sib16_enable) {
        cell->sib16_time_reference_info =
                (uint8_t)json_get_bool_opt_fatal(obj, "sib16_time_reference_info", 0);
        cell->sib16_si_periodicity =
                json_get_enum_int_opt_fatal(obj, "sib16_si_periodicity", si_periodicity_rf, 7, 32);
    } else {
        // Position of 32 in `si_periodicity_rf`, matching the default of the enabled case, so the
        // member is defined even when SIB16 is off.
        cell->sib16_si_periodicity = 2; // rf32
    }
}

namespace
{

// Argument handed through the opaque pointer to set_band_ext. The band list is borrowed from the
// cell and not copied.
struct BandExt {
    int band;           // > 64: carried in the v9e0 field
    const uint16_t *mb; // multi-band list
    // Zero leaves any multiBandInfoList already in SIB1 as it is.
    int n_mb;
};

// Writes the band data that lives in SIB1's late extension. The older fields stop at 64, so a
// higher band is announced there as 64 with its real number in the v9e0 field. For the additional
// bands 3 and 66 the lists become {3, 64} and {absent, 66}.
void
set_band_ext(LteRrc_SystemInformationBlockType1_v8h0_IEs *v8h0, void *opaque)
{
    const auto *e = static_cast<const BandExt *>(opaque);
    auto *v9e0 = &v8h0->nonCriticalExtension;
    if (e->band > 64) {
        v8h0->nonCriticalExtension_present = 1;
        v9e0->freqBandIndicator_v9e0_present = 1;
        v9e0->freqBandIndicator_v9e0 = (uint32_t)e->band;
    }
    if (e->n_mb > 0) {
        // The old list is released before the new one is sized, so entries of a given SIB1 do not
        // linger behind the cell's own.
        asn1_clear_value(asn1_type_lte_rrc_MultiBandInfoList, &v8h0->multiBandInfoList);
        seq_grow(&v8h0->multiBandInfoList.elems, &v8h0->multiBandInfoList.capacity,
                 (uint64_t)e->n_mb);
        v8h0->multiBandInfoList.count = (uint64_t)e->n_mb;
        v8h0->multiBandInfoList_present = 1;
        // The parallel v9e0 list is written just when some additional band exceeds 64; otherwise
        // the older list says everything.
        int any_high = 0;
        for (int i = 0; i < e->n_mb; i++) {
            v8h0->multiBandInfoList.elems[i] = e->mb[i] > 64 ? 64u : e->mb[i];
            any_high |= e->mb[i] > 64;
        }
        if (any_high) {
            // One entry per multiBandInfoList entry (TS 36.331 6.2.2 field
            // descriptions), the real band where the legacy one says 64.
            auto *l = &v9e0->multiBandInfoList_v9e0;
            asn1_clear_value(asn1_type_lte_rrc_MultiBandInfoList_v9e0, l);
            seq_grow(&l->elems, &l->capacity, (uint64_t)e->n_mb);
            l->count = (uint64_t)e->n_mb;
            for (int i = 0; i < e->n_mb; i++) {
                // Entries for bands up to 64 stay in the list with no value, since dropping them
                // would shift the later ones against multiBandInfoList.
                if (e->mb[i] > 64) {
                    l->elems[i].freqBandIndicator_v9e0_present = 1;
                    l->elems[i].freqBandIndicator_v9e0 = e->mb[i];
                }
            }
            // Both flags are needed: one for the list inside v9e0, and one for v9e0 itself, which
            // may still be unmarked if the cell's main band is 64 or lower.
            v9e0->multiBandInfoList_v9e0_present = 1;
            v8h0->nonCriticalExtension_present = 1;
        }
    }
}

// Encodes @p m and refuses it when it exceeds what the common PDSCH carries.
void
check_si_len(const JSONValue *where, const char *what, int64_t len)
{
    // Works on a length the caller already has from encoding. A message of exactly SI_MAX_LEN
    // bytes still passes.
    if (len > SI_MAX_LEN)
        json_error_fatal(where, "%s is too long (%d bytes, at most %d)", what, (int)len,
                         SI_MAX_LEN);
}

} // namespace

// Completes SIB1 and SIB2 from the cell settings, then encodes SIB1 and the SI messages. It needs
// the structures made by lte_cell_read_si, and readers that alter SIB2 or the NR cell list must
// have run before, because their results are encoded here. Identity and band fields are replaced
// even in a given SIB1.
void
lte_cell_fill_and_encode_si(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    BcchSched *b = &cell->bcch;
    LteRrc_SystemInformationBlockType1 *s = sib1_of(b);
    auto *car = &s->cellAccessRelatedInfo;

    // 1. PLMN identities.
    asn1_clear_value(asn1_type_lte_rrc_PLMN_IdentityList, &car->plmn_IdentityList);
    // The list was emptied first, so PLMNs written in a given SIB1 do not survive; the cell's own
    // list is the single source.
    seq_grow(&car->plmn_IdentityList.elems, &car->plmn_IdentityList.capacity,
             (uint64_t)cm->plmn_count);
    car->plmn_IdentityList.count = (uint64_t)cm->plmn_count;
    for (int i = 0; i < cm->plmn_count; i++) {
        LteRrc_PLMN_IdentityInfo *p = &car->plmn_IdentityList.elems[i];
        asn1_mcc_mnc_set(&p->plmn_Identity, cm->plmn_list[i].plmn);
        p->cellReservedForOperatorUse = cm->plmn_list[i].reserved ? 0 : 1; // reserved, notReserved
    }
    // 2. CSG.
    car->csg_Indication = cc->csg_indication ? 1 : 0;
    // Releases an identity that came with a given SIB1. The presence flag is reset too, so without
    // a configured identity none is sent.
    asn1_clear_value(asn1_type_lte_rrc_CSG_Identity, &car->csg_Identity);
    car->csg_Identity_present = 0;
    // -1 marks that no CSG identity is configured, which keeps 0 usable as a real identity.
    if (cc->csg_id != -1) {
        car->csg_Identity_present = 1;
        if (set_bit_string(&car->csg_Identity, 27, (uint32_t)cc->csg_id) < 0)
            oom();
    }
    // 3. Tracking area and identity.
    asn1_clear_value(asn1_type_lte_rrc_TrackingAreaCode, &car->trackingAreaCode);
    // Both strings are cleared before they are set below, so buffers left from a given SIB1 are
    // released first.
    asn1_clear_value(asn1_type_lte_rrc_CellIdentity, &car->cellIdentity);
    if (set_bit_string(&car->trackingAreaCode, 16, cm->tac) < 0 ||
        set_bit_string(&car->cellIdentity, 28, cm->cell_identity) < 0)
        oom();
    // Barred until a core network can take the cell's UEs; a given SIB1
    // keeps its own barring.
    if (!json_object_get(cc->h.obj, "sib1"))
        car->cellBarred = (!cm->cell_barred && cfg->mme_count > 0) ? 1 : 0; // notBarred, barred

    // 4, 5. Band and additional bands.
    s->freqBandIndicator = cm->band > 64 ? 64u : cm->band;
    // Lives on the stack, so the edit callback must be done with it by the time the call below
    // returns.
    BandExt be = {cm->band, cm->multi_band_list, cm->multi_band_count};
    // The late extension is left untouched when there is nothing to put in it: band 3 with no
    // additional bands needs no edit.
    if (cm->band > 64 || cm->multi_band_count > 0)
        sib1_late_ext_edit(cm->enb, s, set_band_ext, &be);

    // 6-8. Later releases.
    auto *v890 = &s->nonCriticalExtension;
    // The extensions are nested by value, so all these pointers can be formed up front. Writing
    // through one does not make the field visible to the encoder; the presence flags leading to it
    // must be set as well.
    auto *v920 = &v890->nonCriticalExtension;
    auto *v1130 = &v920->nonCriticalExtension;
    auto *v1250 = &v1130->nonCriticalExtension;
    auto *v1310 = &v1250->nonCriticalExtension;
    auto *v1430 = &v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                           .nonCriticalExtension;
    // Marks the extensions on the way to the given release as present. The encoder stops at the
    // first unset flag, so a missing link would silently drop everything after it. Level 920 sets
    // the two unconditional flags and 1130 adds the one in v920. Flags are set and not cleared, so
    // calls can come in any order.
    auto chain_to = [&](int level) {
        s->nonCriticalExtension_present = 1;
        v890->nonCriticalExtension_present = 1;
        if (level >= 1130)
            v920->nonCriticalExtension_present = 1;
        if (level >= 1250)
            v1130->nonCriticalExtension_present = 1;
        if (level >= 1310)
            v1250->nonCriticalExtension_present = 1;
        if (level >= 1320)
            v1310->nonCriticalExtension_present = 1;
        if (level >= 1350)
            v1310->nonCriticalExtension.nonCriticalExtension_present = 1;
        if (level >= 1360)
            v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
        if (level >= 1430)
            v1310->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                    .nonCriticalExtension_present = 1;
    };
    if (cell->allow_cat0_ue || cm->freq_band_indicator_priority) {
        chain_to(1250);
        if (cell->allow_cat0_ue) {
            // These enumerations have the single value true, coded as 0, so it is the presence
            // flag that carries the information.
            v1250->cellAccessRelatedInfo_v1250.category0Allowed_r12_present = 1;
            v1250->cellAccessRelatedInfo_v1250.category0Allowed_r12 = 0; // true
        }
        if (cm->freq_band_indicator_priority) {
            v1250->freqBandIndicatorPriority_r12_present = 1;
            v1250->freqBandIndicatorPriority_r12 = 0; // true
        }
    }
    if (cc->ims_emergency_support) {
        chain_to(920);
        v920->ims_EmergencySupport_r9_present = 1;
        v920->ims_EmergencySupport_r9 = 0; // true
    }
    if (cc->ecall_over_ims_support) {
        chain_to(1430);
        v1430->eCallOverIMS_Support_r14_present = 1;
        v1430->eCallOverIMS_Support_r14 = 0; // true
    }
    // The SFN wraps after 1024 frames, so a modification period of 1024 or more cannot be located
    // by SFN alone and needs the hyper-SFN. Extended DRX needs it too. A 256-frame cycle with
    // coefficient 4 gives 1024 and takes this branch.
    if (cm->edrx || b->mod_period > 1023) {
        chain_to(1310);
        // Frees the old bits of a given SIB1 and resets the structure, so the setter below starts
        // from an empty string and not from a dangling pointer.
        asn1_free(v1310->hyperSFN_r13.buf);
        v1310->hyperSFN_r13 = {};
        v1310->hyperSFN_r13_present = 1;
        if (set_bit_string(&v1310->hyperSFN_r13, 10, 0) < 0)
            oom();
        if (cm->edrx) {
            v1310->eDRX_Allowed_r13_present = 1;
            v1310->eDRX_Allowed_r13 = 0; // true
        }
    }

    // 9. Access of 5G core UEs: one entry per tracking area of the cell's
    // 5GC PLMN information (TS 36.331 6.2.2 SystemInformationBlockType1-v1530).
    if (cm->plmn_5gc_count > 0) {
        // Two further links lie beyond what chain_to covers, so their flags are set by hand after
        // the call.
        auto *v1450 = &v1430->nonCriticalExtension;
        auto *v1530 = &v1450->nonCriticalExtension;
        chain_to(1430);
        v1430->nonCriticalExtension_present = 1;
        v1450->nonCriticalExtension_present = 1;
        auto *info = &v1530->cellAccessRelatedInfo_5GC_r15;
        // Entries from a given SIB1 are cleared one by one while the array itself is kept for
        // reuse. This drops their nested lists and optional flags, such as an old RAN area code,
        // before the entries are filled again.
        for (uint64_t i = 0; i < info->cellAccessRelatedInfoList_5GC_r15.count; i++)
            asn1_clear_value(asn1_type_lte_rrc_CellAccessRelatedInfo_5GC_r15,
                             &info->cellAccessRelatedInfoList_5GC_r15.elems[i]);
        v1530->cellAccessRelatedInfo_5GC_r15_present = 1;
        // The ASN.1 order is barred, notBarred, so 1 here means that the cell is open, despite the
        // variable's name. That takes a cell that is not barred and at least one configured AMF.
        // Unlike cellBarred above, this is written for a given SIB1 too.
        const uint32_t barred = (!cm->cell_barred && cfg->amf_count > 0) ? 1 : 0;
        info->cellBarred_5GC_r15 = barred;
        info->cellBarred_5GC_CRS_r15 = barred;
        v1530->ims_EmergencySupport5GC_r15_present = cc->ims_emergency_support ? 1 : 0;
        v1530->eCallOverIMS_Support5GC_r15_present = cc->ecall_over_ims_support ? 1 : 0;
        auto *l = &info->cellAccessRelatedInfoList_5GC_r15;
        seq_grow(&l->elems, &l->capacity, (uint64_t)cm->plmn_5gc_count);
        l->count = (uint64_t)cm->plmn_5gc_count;
        for (int g = 0; g < cm->plmn_5gc_count; g++) {
            const PlmnInfo *pi = &cm->plmn_5gc[g];
            LteRrc_CellAccessRelatedInfo_5GC_r15 *e = &l->elems[g];
            seq_grow(&e->plmn_IdentityList_r15.elems, &e->plmn_IdentityList_r15.capacity,
                     (uint64_t)pi->id_count);
            e->plmn_IdentityList_r15.count = (uint64_t)pi->id_count;
            for (int i = 0; i < pi->id_count; i++) {
                LteRrc_PLMN_IdentityInfo_r15 *p = &e->plmn_IdentityList_r15.elems[i];
                // Choice 0 carries the PLMN itself, which is the member written on the next line,
                // so choice and member must stay paired.
                p->plmn_Identity_5GC_r15.choice = 0;
                asn1_mcc_mnc_set(&p->plmn_Identity_5GC_r15.u.plmn_Identity_r15, pi->ids[i].plmn);
                p->cellReservedForOperatorUse_r15 = pi->ids[i].reserved ? 0 : 1;
                p->cellReservedForOperatorUse_CRS_r15 = p->cellReservedForOperatorUse_r15;
            }
            // A negative value means that no RAN area code is configured, as 0 is a valid code.
            if (pi->ranac >= 0) {
                e->ran_AreaCode_r15_present = 1;
                e->ran_AreaCode_r15 = (uint32_t)pi->ranac;
            }
            e->cellIdentity_5GC_r15.choice = 0;
            // The 5GC tracking area code has 24 bits, against 16 for the EPC one above, while the
            // cell identity is the same 28-bit value in both places.
            if (set_bit_string(&e->trackingAreaCode_5GC_r15, 24, (uint32_t)pi->tac) < 0 ||
                set_bit_string(&e->cellIdentity_5GC_r15.u.cellIdentity_r15, 28, cm->cell_identity) <
                        0)
                oom();
        }
    }

    // The Release 15 extension, when present, repeats cellBarred for
    // CRS-based access.
    v1430->nonCriticalExtension.nonCriticalExtension.cellBarred_CRS_r15 = car->cellBarred;

    // 10. TDD configuration; special subframe patterns 7 (extended CP) and 9
    // exist only in the Release 11 field.
    if (cell->is_tdd) {
        s->tdd_Config_present = 1;
        s->tdd_Config.subframeAssignment = (uint32_t)cc->uldl_config;
        // `v1130_ssp` stays -1 when the original field can express the pattern, and it is then not
        // sent.
        int ssp = cc->sp_config, v1130_ssp = -1;
        // Pattern 7 needs the extension with the extended cyclic prefix alone; with the normal
        // prefix it passes through unchanged. Older terminals read pattern 4 in its place, or 5 in
        // place of 9, while newer ones take the real pattern from the Release 11 field.
        if (ssp == 7 && cc->cyclic_prefix == LTE_CP_EXTENDED) {
            ssp = 4;
            v1130_ssp = 0; // ssp7
        } else if (ssp == 9) {
            ssp = 5;
            v1130_ssp = 1; // ssp9
        }
        s->tdd_Config.specialSubframePatterns = (uint32_t)ssp;
        if (v1130_ssp >= 0) {
            chain_to(1130);
            v1130->tdd_Config_v1130_present = 1;
            v1130->tdd_Config_v1130.specialSubframePatterns_v1130 = (uint32_t)v1130_ssp;
        }
    }

    // A SIB1 built from keys carries the extension list made for it; a given
    // SIB1 keeps its own.
    if (b->sched_info_v12j0 && !json_object_get(cc->h.obj, "sib1"))
        bcch_sib1_write_v12j0(cm->enb, b);

    // SIB2 completions: CIoT optimisations per PLMN, and the upper-layer
    // indication per PLMN on an EN-DC base station with NR candidates.
    LteRrc_SystemInformationBlockType2 *sib2 = b->sib2;
    // Collects whether some PLMN offers either optimisation. If none does, the list in SIB2 is
    // left as configured.
    int ciot = 0;
    for (int i = 0; i < cm->plmn_count; i++)
        ciot |= cm->plmn_list[i].cp_ciot_opt | cm->plmn_list[i].attach_without_pdn;
    if (ciot && cm->plmn_count > 0) {
        auto *l = &sib2->cIoT_EPS_OptimisationInfo_r13;
        asn1_clear_value(asn1_type_lte_rrc_CIOT_EPS_OptimisationInfo_r13, l);
        seq_grow(&l->elems, &l->capacity, (uint64_t)cm->plmn_count);
        l->count = (uint64_t)cm->plmn_count;
        // PLMNs without an optimisation get an entry as well, because entries are matched to
        // SIB1's PLMN list by position.
        for (int i = 0; i < cm->plmn_count; i++) {
            LteRrc_CIOT_OptimisationPLMN_r13 *e = &l->elems[i];
            e->cp_CIoT_EPS_Optimisation_r13_present = cm->plmn_list[i].cp_ciot_opt ? 1 : 0;
            e->attachWithoutPDN_Connectivity_r13_present =
                    cm->plmn_list[i].attach_without_pdn ? 1 : 0;
        }
        sib2->cIoT_EPS_OptimisationInfo_r13_present = 1;
    }
    // Requires lte_cell_read_endc_keys to have filled `nr_scg_count`; with no NR candidate the
    // indication list of the configuration is left alone.
    if (cfg->en_dc_support && cell->nr_scg_count > 0 && cm->plmn_count > 0) {
        auto *l = &sib2->plmn_InfoList_r15;
        asn1_clear_value(asn1_type_lte_rrc_PLMN_InfoList_r15, l);
        seq_grow(&l->elems, &l->capacity, (uint64_t)cm->plmn_count);
        l->count = (uint64_t)cm->plmn_count;
        for (int i = 0; i < cm->plmn_count; i++)
            l->elems[i].upperLayerIndication_r15_present =
                    cm->plmn_list[i].allow_upper_layer_ind ? 1 : 0;
        sib2->plmn_InfoList_r15_present = 1;
    }

    // 11. Encode SIB1 and every SI message; one that the common PDSCH cannot
    // carry is refused here rather than when the cell would send it.
    JSONValue *obj = cc->h.obj;
    JSONValue *sib1_v = json_object_get(obj, "sib1");
    // Has to follow the last change to SIB1, since the length checked next is that of the segment
    // this call leaves in `b->segments`.
    bcch_update_msg(cm->enb, b);
    // Points the error at the given SIB1 when there is one and otherwise at the cell object whose
    // keys produced it.
    check_si_len(sib1_v ? sib1_v : obj, "SIB1", b->segments[0].len);
    JSONValue *list = json_object_get(obj, "sib_sched_list");
    for (int k = 0; k < b->n_sched_sibs; k++) {
        SchedSib *ss = &b->sched_sibs[k];
        // The first message contains SIB2, so this encoding must come after the SIB2 completions
        // above.
        const int64_t len = bcch_add_segment(cm->enb, &ss->nb_segments, &ss->segments, ss->msg);
        check_si_len(json_array_get(list, k), "SI message", len);
    }
}

/* ---- RRC keys ---- */

namespace
{

// TS 36.331 RLC-Config value lists (ms, PDUs, kB, retransmissions).
int
enum_opt(JSONValue *o, const char *key, const LteEnumList &l, int def)
{
    // The result is a position in the value list while `def` is given as a value: the default of
    // 60 ms for t_PollRetransmit corresponds to position 11, as in lte_cell_srb_defaults.
    const int i = lte_enum_list_get(o, key, &l, def);
    if (i < 0)
        json_fatal(o);
    return i;
}

int
enum_mand(JSONValue *o, const char *key, const LteEnumList &l)
{
    // INT_MIN stands for a default that no list contains, so a missing key fails the lookup and
    // ends the process like a wrong value.
    return enum_opt(o, key, l, INT_MIN);
}

// Handles one entry of `srb_config`. Fields left out of the entry take the standard defaults, and
// if the same id appears twice the later entry replaces the earlier one completely.
int
srb_entry(JSONValue *e, int, void *opaque)
{
    auto *cell = static_cast<LteCell *>(opaque);
    // SRB1 and SRB2 map to array positions 0 and 1; the accepted range keeps the index within the
    // array.
    const int id = json_get_int_range_fatal(e, "id", 1, 2);
    LteSrbRlcConfig *r = &cell->srb_rlc[id - 1];
    r->t_poll_retransmit = enum_opt(e, "t_PollRetransmit", lte_list_t_poll_retransmit, 60);
    r->poll_pdu = enum_opt(e, "pollPDU", lte_list_poll_pdu, 0);
    r->poll_byte = enum_opt(e, "pollByte", lte_list_poll_byte, 0);
    r->max_retx_threshold = enum_opt(e, "maxRetxThreshold", lte_list_max_retx, 32);
    r->t_reordering = enum_opt(e, "t_Reordering", lte_list_t_reordering, 45);
    r->t_status_prohibit = enum_opt(e, "t_StatusProhibit", lte_list_t_status_prohibit, 0);
    return 0;
}

} // namespace

// Sets the defaults as enumeration positions and not physical values. t-PollRetransmit runs in
// steps of 5 ms from 5 ms, so 60 ms is position 11; t-Reordering starts at 0 ms, so 45 ms is
// position 9.
void
lte_cell_srb_defaults(LteSrbRlcConfig *r)
{
    // t-PollRetransmit 60 ms, pollPDU and pollByte infinity, maxRetxThreshold
    // 32, t-Reordering 45 ms, t-StatusProhibit 0 ms.
    r->t_poll_retransmit = 11;
    r->poll_pdu = 7;
    r->poll_byte = 14;
    r->max_retx_threshold = 7;
    r->t_reordering = 9;
    r->t_status_prohibit = 0;
}

// Appends one data bearer profile, keyed by QCI, to the cell's array. Invalid input ends the
// process, so an entry counted here is complete once the function returns. `ng_enb` makes the NR
// PDCP settings mandatory.
void
lte_cell_parse_drb_config(LteCell *cell, JSONValue *e, int ng_enb)
{
    const int qci = json_get_int_range_fatal(e, "qci", 0, 255);
    // The QCI identifies the profile, so a second definition is refused instead of leaving two
    // entries for one key.
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == qci)
            json_error_fatal(json_object_get(e, "qci"), "duplicate QCI definition");
    auto *a = static_cast<LteDrbConfig *>(tvk_realloc(
            cell->drb_config, sizeof(LteDrbConfig) * (size_t)(cell->drb_config_count + 1)));
    if (!a)
        oom();
    // The array may have moved, so pointers to earlier entries must not be kept across calls.
    cell->drb_config = a;
    LteDrbConfig *d = &a[cell->drb_config_count++];
    // Reallocation does not initialise the new element. Zeroing it lets the code below write just
    // the presence flags and options that apply.
    memset(d, 0, sizeof(*d));
    d->qci = (uint8_t)qci;
    d->ims_dedicated_bearer = (uint8_t)json_get_bool_opt_fatal(e, "ims_dedicated_bearer", 0);
    d->use_empty_bsr_grant = (uint8_t)json_get_bool_opt_fatal(e, "use_empty_bsr_grant", 0);

    JSONValue *rlc = json_get_object_fatal(e, "rlc_config");
    JSONValue *pdcp = nullptr;
    // The uplink AM object selects acknowledged mode, even if UM objects stand next to it. The
    // downlink AM object is then mandatory, since this mode works in both directions.
    JSONValue *ul_am = json_object_get(rlc, "ul_am");
    if (ul_am) {
        d->rlc_mode = 0;
        d->t_poll_retransmit = enum_mand(ul_am, "t_PollRetransmit", lte_list_t_poll_retransmit);
        d->poll_pdu = enum_mand(ul_am, "pollPDU", lte_list_poll_pdu);
        d->poll_byte = enum_mand(ul_am, "pollByte", lte_list_poll_byte);
        d->max_retx_threshold = enum_mand(ul_am, "maxRetxThreshold", lte_list_max_retx);
        d->ul_extended_li =
                (uint8_t)json_get_bool_opt_fatal(ul_am, "ul_extended_RLC_LI_Field_r12", 0);
        d->ul_extended_sn = (uint8_t)json_get_bool_opt_fatal(ul_am, "ul_extended_RLC_AM_SN_r13", 0);
        // The later-release polling values have no default: the presence of the key is what
        // switches them on.
        if (json_object_get(ul_am, "pollPDU_v1310")) {
            d->poll_pdu_v1310_present = 1;
            d->poll_pdu_v1310 = enum_mand(ul_am, "pollPDU_v1310", lte_list_poll_pdu_v1310);
        }
        if (json_object_get(ul_am, "pollByte_r14")) {
            d->poll_byte_r14_present = 1;
            d->poll_byte_r14 = enum_mand(ul_am, "pollByte_r14", lte_list_poll_byte_r14);
        }
        JSONValue *dl_am = json_get_object_fatal(rlc, "dl_am");
        d->t_reordering = enum_mand(dl_am, "t_Reordering", lte_list_t_reordering);
        d->t_status_prohibit = enum_mand(dl_am, "t_StatusProhibit", lte_list_t_status_prohibit);
        d->dl_extended_li =
                (uint8_t)json_get_bool_opt_fatal(dl_am, "dl_extended_RLC_LI_Field_r12", 0);
        d->dl_extended_sn = (uint8_t)json_get_bool_opt_fatal(dl_am, "dl_extended_RLC_AM_SN_r13", 0);
        pdcp = json_get_object_fatal(e, "pdcp_config");
        d->discard_timer_present = 1;
        d->discard_timer = enum_mand(pdcp, "discardTimer", lte_list_discard_timer);
        d->status_report_required = (uint8_t)json_get_bool_fatal(pdcp, "statusReportRequired");
        d->pdcp_sn_size_v1130 = (uint8_t)json_get_bool_opt_fatal(pdcp, "pdcp_SN_Size_v1130", 0);
        d->pdcp_sn_size_v1310 = (uint8_t)json_get_bool_opt_fatal(pdcp, "pdcp_SN_Size_v1310", 0);
    } else {
        JSONValue *ul_um = json_object_get(rlc, "ul_um");
        JSONValue *dl_um = json_object_get(rlc, "dl_um");
        if (!ul_um && !dl_um)
            json_error_fatal(rlc, "expecting ul_am, ul_um or dl_um field");
        // 1 means both directions, 2 uplink alone and 3 downlink alone. Together with 0 for
        // acknowledged mode these are the four RLC modes.
        d->rlc_mode = ul_um && dl_um ? 1 : ul_um ? 2 : 3;
        if (ul_um)
            d->ul_um_sn_field_length =
                    json_get_enum_fatal(ul_um, "sn_FieldLength", "5", 0, "10", 1, nullptr);
        if (dl_um) {
            d->dl_um_sn_field_length =
                    json_get_enum_fatal(dl_um, "sn_FieldLength", "5", 0, "10", 1, nullptr);
            // Reordering belongs to the receiving side, which for the terminal is the downlink, so
            // an uplink-only bearer has no such timer.
            d->t_reordering = enum_mand(dl_um, "t_Reordering", lte_list_t_reordering);
        }
        pdcp = json_get_object_fatal(e, "pdcp_config");
        d->discard_timer_present = 1;
        d->discard_timer = enum_mand(pdcp, "discardTimer", lte_list_discard_timer);
        d->pdcp_sn_size_present = 1;
        d->pdcp_sn_size = json_get_enum_fatal(pdcp, "pdcp_SN_Size", "7", 0, "12", 1, nullptr);
    }
    // Defaults that hold without header compression too; the block below overwrites them when it
    // is configured.
    d->force_ipv4_zero_udp_checksum = 1;
    d->ir_period = 25;
    JSONValue *hc = json_object_get(pdcp, "headerCompression");
    // An explicit JSON null means the same as a missing key: the bearer runs without header
    // compression.
    if (hc && json_get_type(hc) != JSON_TYPE_NULL) {
        d->rohc = 1;
        d->max_cid = json_get_int_range_fatal(hc, "maxCID", 1, 16383);
        d->profile_0001 = (uint8_t)json_get_bool_fatal(hc, "profile0x0001");
        d->profile_0002 = (uint8_t)json_get_bool_fatal(hc, "profile0x0002");
        d->profile_0004 = (uint8_t)json_get_bool_fatal(hc, "profile0x0004");
        d->force_ipv4_zero_udp_checksum =
                (uint8_t)json_get_bool_opt_fatal(hc, "force_ipv4_zero_udp_checksum", 1);
        d->ir_period = json_get_int_range_opt_fatal(hc, "ir_period", 1, 2147483647, 25);
    }
    JSONValue *lc = json_get_object_fatal(e, "logical_channel_config");
    d->priority = json_get_int_range_fatal(lc, "priority", 1, 16);
    d->prioritised_bit_rate = enum_mand(lc, "prioritisedBitRate", lte_list_pbr);
    d->bucket_size_duration = enum_mand(lc, "bucketSizeDuration", lte_list_bsd);
    d->logical_channel_group_present = 1;
    d->logical_channel_group = json_get_int_range_fatal(lc, "logicalChannelGroup", 0, 3);
    d->logical_channel_sr_mask = (uint8_t)json_get_bool_opt_fatal(lc, "logicalChannelSR_Mask", 0);
    d->logical_channel_sr_prohibit =
            (uint8_t)json_get_bool_opt_fatal(lc, "logicalChannelSR_Prohibit", 0);
    // The NR PDCP, EN-DC split and 5QI settings are kept for their readers.
    d->nr_pdcp_config = json_object_get(e, "nr_pdcp_config");
    // Just the presence of the object is checked at this point; its content is not examined here.
    if (ng_enb && !d->nr_pdcp_config)
        json_error_fatal(e, "nr_pdcp_config object is required for a ng-eNB cell");
    d->en_dc_split = json_object_get(e, "en_dc_split");
    d->qos_5qi = json_object_get(e, "5qi_qos");
    d->tx_fifo_size = json_get_int_range_opt_fatal(e, "tx_fifo_size", 1, 2147483647, 10485760);
    d->need_sps = json_get_enum_opt_fatal(e, "need_sps", 0, "none", 0, "ul", 1, "dl", 2, "both", 3,
                                          nullptr);
}

// Reads bearers, redirection targets, mobility information and the remaining RRC keys. The RB
// masks at the end use `dl_mod_cfg` and `ul_demod_cfg`, so both bandwidths must have been set
// before this runs.
void
lte_cell_read_rrc_keys(LteCell *cell, const LteCellConfig *cc)
{
    JSONValue *obj = cc->h.obj;
    CellCommon *cm = &cell->cell_common;

    // Signalling radio bearers.
    lte_cell_srb_defaults(&cell->srb_rlc[0]);
    // Both bearers get their defaults before the optional key is looked at, so one that
    // `srb_config` does not mention is still usable.
    lte_cell_srb_defaults(&cell->srb_rlc[1]);
    if (json_object_get(obj, "srb_config") &&
        json_foreach_field(obj, "srb_config", srb_entry, cell) < 0)
        json_fatal(obj);

    // Data radio bearers: an array, or the name of a file holding one.
    JSONValue *drb = json_get_field_fatal(obj, "drb_config");
    if (json_get_type(drb) == JSON_TYPE_STRING) {
        JSONValue *file = json_read_file_value(drb);
        if (!file)
            json_fatal(drb);
        // The loaded value takes the place of the file name in the configuration tree, and the
        // checks and the loop below go on with the same pointer.
        json_replace(drb, file);
    }
    if (json_get_type(drb) != JSON_TYPE_ARRAY)
        json_error_fatal(drb, "Array of DRB configuration expected");
    // A cell with 5GC PLMN information counts as an ng-eNB cell, which makes `nr_pdcp_config`
    // mandatory for its bearers.
    const int ng_enb = cc->h.plmn_5gc_count > 0;
    for (int i = 0; i < json_array_length(drb); i++)
        lte_cell_parse_drb_config(cell, json_array_get(drb, i), ng_enb);
    // Checked after the whole array has been read, so the QCI 9 entry may stand anywhere in it.
    int has_qci9 = 0;
    for (int i = 0; i < cell->drb_config_count; i++)
        has_qci9 |= cell->drb_config[i].qci == 9;
    if (!has_qci9)
        json_error_fatal(drb, "At least QCI = 9 must be defined");

    cm->unsupported_qci_fallback =
            (uint8_t)json_get_bool_opt_fatal(obj, "unsupported_qci_fallback", 1);
    cell->ueinfo_extension = (uint8_t)json_get_bool_opt_fatal(obj, "ueinfo_extension", 0);

    // RRC redirection targets.
    cell->rrc_redirect_after_eps_fallback = -1;
    JSONValue *rr = nullptr;
    if (json_get_array_opt(obj, "rrc_redirect", &rr) < 0)
        json_fatal(obj);
    // Without a list the fallback index stays -1 and its key is not read, as there would be
    // nothing for it to point at.
    if (rr) {
        const int n = json_array_length(rr);
        cell->rrc_redirect = zalloc<LteRrcRedirect>((size_t)n);
        cell->rrc_redirect_count = n;
        for (int i = 0; i < n; i++) {
            JSONValue *e = json_array_get(rr, i);
            LteRrcRedirect *r = &cell->rrc_redirect[i];
            // PLMN and LAC come as a pair: once `plmn` is given, `lac` is mandatory. Entries
            // without `plmn` keep the flag at 0.
            if (json_get_type(e) == JSON_TYPE_OBJECT && json_object_get(e, "plmn")) {
                r->has_plmn_lac = 1;
                json_get_plmn_fatal(e, "plmn", r->plmn);
                r->lac = json_get_int_range_fatal(e, "lac", 0, 65535);
            }
            r->target = static_cast<LteRrc_RedirectedCarrierInfo *>(
                    asn1_decode_json_or_die(e, asn1_type_lte_rrc_RedirectedCarrierInfo));
        }
        // An index into the list just read, hence the upper limit n - 1: with three targets 0 to 2
        // are accepted. -1 means that none is chosen.
        cell->rrc_redirect_after_eps_fallback =
                json_get_int_range_opt_fatal(obj, "rrc_redirect_after_eps_fallback", 0, n - 1, -1);
    }

    // Idle-mode mobility information of the connection release.
    JSONValue *imm = json_object_get(obj, "idle_mode_mobility_control");
    // Inside this object `info` is mandatory and the v9e0 part optional.
    if (imm) {
        cell->idle_mode_mobility = static_cast<LteRrc_IdleModeMobilityControlInfo *>(
                asn1_decode_json_or_die(json_get_field_fatal(imm, "info"),
                                        asn1_type_lte_rrc_IdleModeMobilityControlInfo));
        cell->idle_mode_mobility_v9e0 =
                static_cast<LteRrc_IdleModeMobilityControlInfo_v9e0 *>(asn1_decode_json_field(
                        imm, "info_v9e0", asn1_type_lte_rrc_IdleModeMobilityControlInfo_v9e0));
    }

    cell->gbr_ul_ratio = (float)json_get_double_opt_fatal(obj, "gbr_ul_ratio", 0.8);
    cell->gbr_dl_ratio = (float)json_get_double_opt_fatal(obj, "gbr_dl_ratio", 0.8);
    cm->gbr_init_ul_bits_per_re =
            (float)json_get_double_opt_fatal(obj, "gbr_init_ul_bits_per_re", 2);
    cm->gbr_init_dl_bits_per_re =
            (float)json_get_double_opt_fatal(obj, "gbr_init_dl_bits_per_re", 2);
    cm->ignore_ue_as_release = (uint8_t)json_get_bool_opt_fatal(obj, "ignore_ue_as_release", 0);

    // UE assistance: prohibit timers of the two reports.
    cell->ue_assist_power_pref_prohibit = -1;
    cell->ue_assist_overheating_prohibit = -1;
    JSONValue *ua = json_object_get(obj, "ue_assistance_information");
    if (ua) {
        // Pairs each report's key with the member that receives its timer, so both go through the
        // same parsing.
        struct {
            const char *key;
            int8_t *out;
        } const reports[2] = {{"power_preference", &cell->ue_assist_power_pref_prohibit},
                              {"overheating_assistance", &cell->ue_assist_overheating_prohibit}};
        for (const auto &r : reports) {
            JSONValue *o = json_object_get(ua, r.key);
            // A report that is not configured keeps the -1 set above, which is also what the
            // explicit timer value "-1" gives.
            if (!o)
                continue;
            *r.out = (int8_t)json_get_enum_fatal(
                    o, "prohibit_timer", "0", 0, "0.5", 1, "1", 2, "2", 3, "5", 4, "10", 5, "20", 6,
                    "30", 7, "60", 8, "90", 9, "120", 10, "300", 11, "600", 12, "-1", -1, nullptr);
        }
    }

    // RB masks: RBs at or above the usable count.
    auto mark_from = [](uint64_t m[2], int first) {
        // Each mask covers 128 RBs in two 64-bit words, with `rb >> 6` choosing the word and `rb &
        // 63` the bit. For 100 usable RBs the first word stays 0 and bits 36 to 63 of the second
        // are set, so RBs past the band edge read as taken.
        m[0] = m[1] = 0;
        for (int rb = first; rb < 128; rb++)
            m[rb >> 6] |= UINT64_C(1) << (rb & 63);
    };
    mark_from(cell->dl_rb_mask, cell->dl_mod_cfg.n_rb_dl);
    mark_from(cell->ul_rb_mask, cell->ul_demod_cfg.n_rb_ul);
}

namespace
{

// Stores one NR cell identity. The array was allocated for the full list before the iteration
// started, so `idx` stays within it.
int
nr_scg_entry(JSONValue *e, int idx, void *opaque)
{
    auto *a = static_cast<std::pair<LteCell *, uint32_t> *>(opaque);
    // The NR cell identity mask doubles as the upper limit, which works because a mask of low bits
    // is also the largest value that fits in them.
    a->first->nr_scg_cell_id[idx] = json_get_int_range_fatal(e, "cell_id", 0, (int)a->second);
    a->first->nr_scg_count = idx + 1;
    return 0;
}

} // namespace

// Reads the EN-DC keys. Without EN-DC support they are ignored and the members stay as they were.
// It must precede lte_cell_fill_and_encode_si, which tests `nr_scg_count`.
void
lte_cell_read_endc_keys(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc)
{
    if (!cfg->en_dc_support)
        return;
    JSONValue *obj = cc->h.obj;
    // `en_dc_scg_cell_list` wins when both keys are present; `nr_scell_list` is then not read.
    const char *key =
            json_object_get(obj, "en_dc_scg_cell_list") ? "en_dc_scg_cell_list" : "nr_scell_list";
    JSONValue *list = nullptr;
    if (json_get_array_opt(obj, key, &list) < 0)
        json_fatal(obj);
    if (list) {
        cell->nr_scg_cell_id = zalloc<int32_t>((size_t)json_array_length(list));
        std::pair<LteCell *, uint32_t> arg{cell, cfg->nr_cell_id_mask};
        if (json_foreach_field(obj, key, nr_scg_entry, &arg) < 0)
            json_fatal(obj);
    }
    // The default -127 is outside the accepted range and so marks that no limit is configured.
    cell->nr_p_max_eutra = json_get_int_range_opt_fatal(obj, "nr_p_max_eutra", -30, 33, -127);
    cell->forced_ue_mrdc_cap =
            asn1_decode_json_field(obj, "forced_ue_mrdc_cap", asn1_type_nr_rrc_UE_MRDC_Capability);
    cell->forced_ue_nr_cap =
            asn1_decode_json_field(obj, "forced_ue_nr_cap", asn1_type_nr_rrc_UE_NR_Capability);
}

// Reads SIB25 and the RAN slices, which apply just to a cell with 5GC PLMN information; otherwise
// the keys are ignored. It needs the messages of lte_cell_read_si and the bandwidths.
void
lte_cell_read_5gc_keys(LteCell *cell, const LteCellConfig *cc)
{
    if (cc->h.plmn_5gc_count == 0)
        return;
    JSONValue *obj = cc->h.obj;
    JSONValue *sib25 = json_object_get(obj, "sib25");
    if (sib25) {
        // SIB25 may come from its own key or from `sib_sched_list`, but not from both, as the cell
        // would then have two versions of the same block.
        for (int k = 0; k < cell->bcch.n_sched_sibs; k++)
            if (asn1_find_ext_member(cell->bcch.sched_sibs[k].msg, SIB_POS_SIB25, nullptr))
                json_error_fatal(sib25, "sib25 is already configured in sib_sched_list");
        if (parse_sib25_config(cell, sib25) < 0)
            json_error_fatal(sib25, "sib25 incorrect");
    }
    JSONValue *rs = nullptr;
    if (json_get_array_opt(obj, "ran_slicing", &rs) < 0)
        json_fatal(obj);
    if (!rs)
        return;
    const int n = json_get_array_len_range_fatal(rs, 1, 1024);
    cell->ran_slices = zalloc<LteRanSlice>((size_t)n);
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(rs, i);
        LteRanSlice *s = &cell->ran_slices[i];
        if (json_parse_snssai(&s->snssai, e) < 0)
            json_fatal(e);
        // Compares with the slices read so far, so the error points at the later of two equal
        // S-NSSAIs.
        for (int j = 0; j < i; j++)
            if (lte_snssai_equal(&cell->ran_slices[j].snssai, &s->snssai))
                json_error_fatal(e, "S-NSSAI already defined");
        const int n_dl = cell->dl_mod_cfg.n_rb_dl, n_ul = cell->ul_demod_cfg.n_rb_ul;
        // Without a limit a slice may use the whole carrier; a configured limit is at least one RB
        // and at most the bandwidth.
        s->dl_max_l_crb = json_get_int_range_opt_fatal(e, "dl_max_l_crb", 1, n_dl, n_dl);
        s->ul_max_l_crb = json_get_int_range_opt_fatal(e, "ul_max_l_crb", 1, n_ul, n_ul);
        // memset writes the limit into every byte of the table, so the value has to fit in one
        // byte. LTE's largest bandwidth of 110 RBs does.
        memset(s->dl_max_rb, s->dl_max_l_crb, sizeof(s->dl_max_rb));
        memset(s->ul_max_rb, s->ul_max_l_crb, sizeof(s->ul_max_rb));
        // Raised once the entry is complete, so the count covers just finished slices.
        cell->ran_slice_count = i + 1;
    }
}

// Reads capacity limits and modulation switches. It edits SIB2, so it belongs after
// lte_cell_read_si and before lte_cell_fill_and_encode_si, and it must precede
// lte_cell_capacity_share, which uses the modulation flags.
void
lte_cell_read_limit_keys(LteCell *cell, const LteCellConfig *cc)
{
    JSONValue *obj = cc->h.obj;
    CellCommon *cm = &cell->cell_common;
    cm->ue_count_max = json_get_int_range_opt_fatal(obj, "ue_count_max", 0, INT32_MAX, 500);
    // The default is three times the UE limit, so 500 UEs give 1500 contexts. The product is
    // formed in 64 bits and capped, because a limit of 1000000000 would otherwise overflow an int.
    cm->ue_ctx_count_max = json_get_int_range_opt_fatal(
            obj, "ue_ctx_count_max", 0, INT32_MAX,
            (int)std::min<int64_t>(3 * (int64_t)cm->ue_count_max, INT32_MAX));
    cm->erab_count_max = json_get_int_range_opt_fatal(obj, "erab_count_max", 0, INT32_MAX, 1500);
    // T304 of the handover commands (TS 36.331 MobilityControlInfo).
    static constexpr int t304_ms[7] = {50, 100, 150, 200, 500, 1000, 2000};
    // The range check is just a first filter. A value such as 300 passes it but is not one of the
    // permitted timers and is refused after the loop.
    const int t304 = json_get_int_range_opt_fatal(obj, "t304", 50, 2000, 1000);
    cell->t304 = -1;
    // Stores the enumeration position that the handover command carries: 1000 ms becomes 5.
    for (int i = 0; i < 7; i++)
        if (t304_ms[i] == t304)
            cell->t304 = i;
    if (cell->t304 < 0)
        config_error_exit("invalid t304 value");
    cell->pdcch_fill = (uint8_t)json_get_bool_opt_fatal(obj, "pdcch_fill", 0);
    cell->phich_fill = (uint8_t)json_get_bool_opt_fatal(obj, "phich_fill", 0);
    cell->dl_1024qam = (uint8_t)json_get_bool_opt_fatal(obj, "dl_1024qam", 0);
    // Enabling 1024QAM turns 256QAM on by default, though an explicit key can still switch it off.
    cell->dl_256qam = (uint8_t)json_get_bool_opt_fatal(obj, "dl_256qam", cell->dl_1024qam);
    // 64QAM in uplink: from SIB2 unless the key says otherwise, in which case
    // SIB2 follows the key.
    auto *pusch = &cell->bcch.sib2->radioResourceConfigCommon;
    // With the key given, SIB2 is rewritten so that the broadcast setting and the cell's own flag
    // agree.
    if (json_object_get(obj, "ul_64qam")) {
        cell->ul_64qam = (uint8_t)json_get_bool_fatal(obj, "ul_64qam");
        pusch->pusch_ConfigCommon.pusch_ConfigBasic.enable64QAM = cell->ul_64qam;
        // The Release 12 field has true as its single value, so its presence flag alone expresses
        // on or off.
        pusch->pusch_ConfigCommon_v1270_present = cell->ul_64qam;
        pusch->pusch_ConfigCommon_v1270.enable64QAM_v1270 = 0; // true
    } else {
        cell->ul_64qam = (uint8_t)(pusch->pusch_ConfigCommon.pusch_ConfigBasic.enable64QAM != 0);
    }
    cell->enable_64qam = cell->ul_64qam;
    cell->ul_256qam = (uint8_t)json_get_bool_opt_fatal(obj, "ul_256qam", 0);
}

// Computes a relative weight per direction as RBs times antennas times a factor for the highest
// enabled modulation. With 100 RBs, two antennas and 256QAM the downlink weight is 100 * 2 * 125 =
// 25000.
void
lte_cell_capacity_share(LteCell *cell, const LteCellConfig *cc)
{
    // Tested from the highest modulation down, since a cell with 1024QAM normally has the 256QAM
    // flag set as well.
    const int dl_f = cell->dl_1024qam ? 160 : cell->dl_256qam ? 125 : 96;
    const int ul_f = cell->ul_256qam ? 125 : cell->ul_64qam ? 96 : 69;
    cell->dl_capacity_share = cc->n_rb_dl * cc->h.n_antenna_dl * dl_f;
    cell->ul_capacity_share = cc->n_rb_ul * cc->h.n_antenna_ul * ul_f;
}
