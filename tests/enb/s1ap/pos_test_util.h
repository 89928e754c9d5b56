// Positioning test helpers shared by the LPPa (test MME) and NRPPa (test
// AMF) checks: the server's requests as LPPa/NRPPa PDUs, the decoding of
// the base station's answers, the UE side of an E-CID measurement (its
// measIds read from the reconfiguration, its measurement reports), and the
// cell and UE set-up an E-CID measurement needs.
#pragma once

#include "../lte_rrc/rrc_ue_harness.h"

#include "common/asn1_per.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/pos/pos.h"
#include "libcutils/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pos_test
{

using rrc_test::Bytes;

// An enumeration index rather than a number of decibels; EcidCell::set() stores it as the
// neighbour's individual_offset.
constexpr int kDb0 = 15;

// With NORVEX_POS_PDUS set, each PDU of the positioning checks is appended
// there as "<protocol> <dl|ul> <hex>" for the Erlang and tshark checks.
inline void
pos_record(const char *proto, const char *dir, const Bytes &b)
{
    const char *path = getenv("NORVEX_POS_PDUS");
    // An unset variable, an empty path and an empty PDU all end here, so a normal run touches no
    // file. A failed encode() returns empty Bytes, so it leaves no line with a missing hex field.
    if (!path || !*path || b.empty())
        return;
    // Append mode with a close per call lets the PDUs of several tests collect in one file, one
    // line each. If the file can't be opened the PDU is dropped silently and the test result does
    // not change.
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    fprintf(f, "%s %s ", proto, dir);
    // Two digits per octet keep the field readable without separators: the octets 0x0A 0x3 become
    // "0A03".
    for (uint8_t c : b)
        fprintf(f, "%02X", c);
    fprintf(f, "\n");
    fclose(f);
}

// A positioning PDU of either protocol, owned.
struct PosMsg {
    // Chosen once from nr and then used for encoding and freeing, so it has to describe the same
    // PDU that pdu points to.
    const ASN1Type *type;
    PosPdu *pdu = nullptr;
    PosMsg(bool nr, int kind, int code, int tid, const ASN1Type *msg, int crit = 0)
        : type(nr ? asn1_type_nrppa_NRPPA_PDU : asn1_type_lppa_LPPA_PDU)
    {
        // Both protocols are handled through the common PosPdu view; the casts rely on the NRPPa
        // and LPPa PDU records sharing that layout. What really lies behind the pointer is known
        // only from type.
        pdu = nr ? reinterpret_cast<PosPdu *>(nrppa_new_pdu(kind, code, tid, msg, crit))
                 : reinterpret_cast<PosPdu *>(lppa_new_pdu(kind, code, tid, msg, crit));
    }
    // Copying is ruled out because two objects would hold the same pdu and both destructors would
    // free it.
    PosMsg(const PosMsg &) = delete;
    PosMsg &operator=(const PosMsg &) = delete;
    ~PosMsg()
    {
        if (pdu)
            asn1_free_value(type, pdu);
    }
    ApIeList *ies()
    {
        return pos_pdu_ies(pdu);
    }
    // Appends an IE and returns its value for the caller to fill in. T is not checked against t:
    // the cast is static, so a caller has to name the C type that belongs to the ASN.1 type it
    // passes.
    template <typename T> T *add(int id, const ASN1Type *t, int crit = 0)
    {
        return static_cast<T *>(s1ap_add_ie(ies(), id, t, crit));
    }
    // Returns the object itself so that several IEs can be chained; they are added in the order of
    // the calls.
    PosMsg &u32(int id, const ASN1Type *t, uint32_t v, int crit = 0)
    {
        *add<uint32_t>(id, t, crit) = v;
        return *this;
    }
    // A list of single-IE items with one enumerated value each.
    PosMsg &items(int id, const ASN1Type *list_t, int item_id, const ASN1Type *item_t,
                  const std::vector<uint32_t> &values, int crit = 0)
    {
        // The outer IE is the list and each value becomes an item in it under item_id. Values {0,
        // 3} give two items in that order, and an empty vector gives a list with no items. The
        // list and its items share one criticality.
        ApIeList *l = add<ApIeList>(id, list_t, crit);
        for (uint32_t v : values)
            *static_cast<uint32_t *>(s1ap_add_ie(l, item_id, item_t, crit)) = v;
        return *this;
    }
    Bytes encode() const
    {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, type, pdu);
        Bytes b;
        // A failed encoding gives an empty vector instead of an error, so callers have to check
        // for that. The encoder's buffer is copied and released before returning.
        if (n > 0)
            b.assign(out, out + n);
        asn1_free(out);
        return b;
    }
};

// A decoded answer.
struct PosAnswer {
    const ASN1Type *type;
    PosPdu *pdu = nullptr;
    PosAnswer(bool nr, const Bytes &b)
        : type(nr ? asn1_type_nrppa_NRPPA_PDU : asn1_type_lppa_LPPA_PDU)
    {
        void *v = nullptr;
        // A successful decode hands the tree to pdu, which the destructor frees. On failure a
        // partly built tree is freed at once and pdu stays null, a state that kind(), code() and
        // tid() report as -1.
        if (asn1_aper_decode(&v, type, b.data(), b.size(), nullptr) > 0)
            pdu = static_cast<PosPdu *>(v);
        else if (v)
            asn1_free_value(type, v);
    }
    PosAnswer(const PosAnswer &) = delete;
    PosAnswer &operator=(const PosAnswer &) = delete;
    ~PosAnswer()
    {
        if (pdu)
            asn1_free_value(type, pdu);
    }
    int kind() const
    {
        return pdu ? (int)pdu->choice : -1;
    }
    int code() const
    {
        return pdu ? (int)pdu->msg.code : -1;
    }
    int tid() const
    {
        return pdu ? (int)pdu->msg.transaction_id : -1;
    }
    const ApIeList *ies() const
    {
        return pdu ? pos_pdu_ies(pdu) : nullptr;
    }
    std::vector<int> ie_ids() const
    {
        // Gives the IE identities in message order, duplicates included, so a test can compare
        // presence and order in one step. An undecodable answer gives an empty vector.
        std::vector<int> v;
        if (const ApIeList *l = ies())
            for (uint64_t i = 0; i < l->count; i++)
                v.push_back((int)l->elems[i].id);
        return v;
    }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return static_cast<const T *>(s1ap_find_ie(ies(), id, t));
    }
    // {group, value} of the Cause IE.
    std::pair<int, int> cause(const ASN1Type *t) const
    {
        // The Cause type passed in also selects the protocol, because the two Cause records are
        // different C types. {-1, -1} stands for an answer without this IE and can't be mistaken
        // for a real group and value.
        if (t == asn1_type_nrppa_Cause) {
            const auto *c = ie<Nrppa_Cause>(POS_IE_CAUSE, t);
            return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork)
                     : std::make_pair(-1, -1);
        }
        const auto *c = ie<Lppa_Cause>(POS_IE_CAUSE, t);
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork) : std::make_pair(-1, -1);
    }
};

// {id, type of error} of the first IE item of LPPa/NRPPa criticality
// diagnostics (both share the record layout up to the list).
template <typename D>
std::pair<int, int>
diag_item(const PosAnswer &a, const ASN1Type *t)
{
    const D *d = a.ie<D>(POS_IE_CRITICALITY_DIAGNOSTICS, t);
    // An absent IE, an absent list and an empty list all give {-1, -1}; without the count check
    // elems[0] would be read from an empty list.
    if (!d || !d->iEsCriticalityDiagnostics_present || d->iEsCriticalityDiagnostics.count == 0)
        return {-1, -1};
    return {(int)d->iEsCriticalityDiagnostics.elems[0].iE_ID,
            (int)d->iEsCriticalityDiagnostics.elems[0].typeOfError};
}

// The E-CID measIds of a reconfiguration: the periodical report
// configurations (the cells here configure no other periodical one).
struct EcidIds {
    // The fields of -1 mean that nothing matching was found in the message, so a test can tell a
    // missing item from an enumeration index of 0.
    int neighbour = -1; // E-UTRA neighbour item
    int rxtx = -1;      // UE Rx-Tx time difference item
    int interval = -1, amount = -1, trigger = -1, report_quantity = -1;
    int removed = 0; // measIds removed
    bool measconfig = false;
};

inline EcidIds
ecid_ids(const Bytes &dcch)
{
    EcidIds r;
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, dcch.data(), dcch.size(), nullptr) <
                0 ||
        !v)
        return r;
    auto *m = static_cast<LteRrc_DL_DCCH_Message *>(v);
    // This only forms a reference into nested unions. Nothing is read through it until the message
    // choice is known to be 4, the reconfiguration; for another message the same bytes hold
    // something else.
    const auto &r8 = m->message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                             .rrcConnectionReconfiguration_r8;
    if (m->message.u.c1.choice == 4 && r8.measConfig_present) {
        r.measconfig = true;
        const LteRrc_MeasConfig &mc = r8.measConfig;
        if (mc.measIdToRemoveList_present)
            r.removed = (int)mc.measIdToRemoveList.count;
        // The report configurations sent (added or changed).
        if (mc.reportConfigToAddModList_present) {
            for (uint64_t i = 0; i < mc.reportConfigToAddModList.count; i++) {
                const auto &rc = mc.reportConfigToAddModList.elems[i].reportConfig;
                // Only E-UTRA report configurations (choice 0) with the periodical trigger (choice
                // 1) are of interest; event-triggered ones are passed over.
                if (rc.choice != 0 || rc.u.reportConfigEUTRA.triggerType.choice != 1)
                    continue;
                const auto &eu = rc.u.reportConfigEUTRA;
                // Trigger and report quantity are taken from the neighbour item alone, whereas
                // interval and amount come from either item. With two periodical configurations in
                // the list, the later one supplies the interval and amount.
                if (!eu.ue_RxTxTimeDiffPeriodical_r9_present) {
                    r.trigger = (int)eu.triggerQuantity;
                    r.report_quantity = (int)eu.reportQuantity;
                }
                r.interval = (int)eu.reportInterval;
                r.amount = (int)eu.reportAmount;
            }
        }
        if (mc.measIdToAddModList_present) {
            for (uint64_t i = 0; i < mc.measIdToAddModList.count; i++) {
                const auto &e = mc.measIdToAddModList.elems[i];
                // A measId only points to its report configuration by reportConfigId, so the kind
                // of measurement has to be looked up in the same measConfig. A measId whose
                // configuration isn't found there is skipped.
                const auto *rc = meas_config_find_report_config(&mc, (int)e.reportConfigId);
                if (!rc || rc->reportConfig.choice != 0)
                    continue;
                const auto &eu = rc->reportConfig.u.reportConfigEUTRA;
                if (eu.triggerType.choice != 1)
                    continue;
                if (eu.ue_RxTxTimeDiffPeriodical_r9_present)
                    r.rxtx = (int)e.measId;
                else
                    r.neighbour = (int)e.measId;
            }
        }
    }
    asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, v);
    return r;
}

inline std::string
meas_report_text(int meas_id, const std::string &extra)
{
    // The PCell results are fixed and extra is inserted inside measResults right after them, so it
    // has to begin with a comma or be empty.
    return "{ message c1: measurementReport: { criticalExtensions c1: measurementReport-r8: { "
           "measResults { measId " +
           std::to_string(meas_id) + ", measResultPCell { rsrpResult 50, rsrqResult 25 }" + extra +
           " } } } }";
}

inline Bytes
rxtx_report(int meas_id, int rxtx)
{
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            meas_report_text(meas_id, ", measResultForECID-r9 { ue-RxTxTimeDiffResult-r9 " +
                                              std::to_string(rxtx) +
                                              ", currentSFN-r9 '0000000101'B }"));
}

inline Bytes
neighbour_report(int meas_id, int pci, int rsrp, int rsrq)
{
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            meas_report_text(meas_id, ", measResultNeighCells measResultListEUTRA: { { "
                                      "physCellId " +
                                              std::to_string(pci) + ", measResult { rsrpResult " +
                                              std::to_string(rsrp) + ", rsrqResult " +
                                              std::to_string(rsrq) + " } } }"));
}

inline Bytes
reconf_complete(int tid)
{
    return rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: rrcConnectionReconfigurationComplete: { "
                                 "rrc-TransactionIdentifier " +
                                         std::to_string(tid) +
                                         ", criticalExtensions "
                                         "rrcConnectionReconfigurationComplete-r8: { } } }");
}

inline int
dcch_tid(const Bytes &dcch)
{
    // The text form is searched instead of the decoded record, so this works for any DL-DCCH
    // message carrying the field. The searched string is 26 characters long and the identifier
    // ranges from 0 to 3, hence one digit at offset 26.
    const std::string t = rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, dcch);
    const size_t i = t.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// TS 36.133 10.3 (Table 10.3.3-1 with 2 Ts steps below 4096 Ts, 8 Ts steps
// from there; TA_0000 below 2 Ts, TA_7690 from 49232 Ts), written out here.
inline int
ta_report_reference(int64_t ts)
{
    if (ts < 2)
        return 0;
    // Linear search over the 2 Ts steps: 101 Ts lies in [100, 102) and gives 50. The last step,
    // 2047, ends just below 4096 Ts, where the next loop takes over.
    for (int n = 1; n < 2048; n++)
        if (ts >= 2 * n && ts < 2 * (n + 1))
            return n;
    // For 5000 Ts, 4096 + 8 * 113 = 5000, so the result is 2048 + 113 = 2161. The last step, 7689,
    // covers 49224 to 49231 Ts.
    for (int n = 2048; n < 7690; n++)
        if (ts >= 4096 + 8 * (n - 2048) && ts < 4096 + 8 * (n - 2047))
            return n;
    return 7690;
}

// The cell, neighbour and UE capabilities an E-CID measurement of a UE of
// cell 0 needs: a measurement description, one inter-frequency neighbour
// (PCI 30, EARFCN 2900, cell identity 0x1A2D0A5) and band 7 support.
struct EcidCell {
    LteMeasDesc desc = {};
    LteNcell nc = {};
    LteCell *cell = nullptr;

    void set(LteCell *c, const uint8_t plmn[3])
    {
        cell = c;
        // Empties the cell's neighbour list first, so the test's neighbour is its sole entry.
        init_list_head(&c->cell_common.ncell_list);
        desc.rsrp_filter_coeff = 4;
        desc.rsrq_filter_coeff = 4;
        desc.s_measure = LTE_MEAS_ABSENT;
        desc.a1 = {1, 0, 60, 3, 4};
        desc.a2 = {1, 0, 50, 3, 4};
        // The cell keeps pointers to desc and nc, both members of this object, so the object has
        // to outlive their use or unset() has to run first.
        c->meas.desc = &desc;
        nc.type = NCELL_TYPE_EUTRA;
        nc.dl_earfcn = 2900;
        nc.n_id_cell = 30;
        nc.individual_offset = kDb0;
        nc.allowed_meas_bandwidth = 2;
        nc.neigh_cell_config = 1;
        nc.tac_5gc = 7;
        nc.tac = 7;
        nc.cell_id = 0x1A2D0A5;
        memcpy(nc.plmn, plmn, 3);
        list_add_tail(&nc.link, &c->cell_common.ncell_list);
    }
    void unset()
    {
        // Clearing cell at the end makes a second call, or one without set(), do nothing;
        // otherwise nc would be unlinked twice.
        if (!cell)
            return;
        list_del(&nc.link);
        cell->meas.desc = nullptr;
        cell = nullptr;
    }
    static void caps(LteUeCtx *ue)
    {
        UeEutraCaps *k = &ue->c.eutra_caps;
        k->as_release = RRC_REL_10;
        // An existing band list is left as it is; the one-entry list is allocated only when the UE
        // has none.
        if (!k->bands) {
            k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps)));
            k->bands[0].band = 7;
            k->band_count = 1;
        }
        ue->c.feature[0].configured = 2;
    }
};

} // namespace pos_test
