// RRC message counters and small conversions of RRC values.
#include "rrc/rrc_internal.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "nas/rrc_log.h"

#include <stddef.h>
#include <string.h>

/* ---- Counters ---- */

void
rrc_count_event(CEventCounters *c, int ev)
{
    if (!c || !c->counters)
        return;
    const int32_t idx = cevent_table[ev].index[c->ev_type];
    if (idx < 0 || (uint32_t)idx >= c->count)
        return;
    // Each set at its own type's position: a chained set of another entity
    // type lays the events out differently.
    for (CEventCounters *s = c; s; s = s->next)
        if (s->counters)
            cevent_inc(s, ev);
}

namespace
{

template <size_t N>
void
count_at(CEventCounters *c, const int (&rows)[N], uint32_t idx)
{
    if (idx < N)
        rrc_count_event(c, rows[idx]);
}

const int dl_dcch_rows[] = {
        CEV_RRC_CSFB_PARAMETERS_RESPONSE_CDMA2000,
        CEV_RRC_DL_INFORMATION_TRANSFER,
        CEV_RRC_HANDOVER_FROM_EUTRA_PREPARATION_REQUEST,
        CEV_RRC_MOBILITY_FROM_EUTRA_COMMAND,
        CEV_RRC_CONNECTION_RECONFIGURATION,
        CEV_RRC_CONNECTION_RELEASE,
        CEV_RRC_SECURITY_MODE_COMMAND,
        CEV_RRC_UE_CAPABILITY_ENQUIRY,
        CEV_RRC_COUNTER_CHECK,
        CEV_RRC_UE_INFORMATION_REQUEST,
        CEV_RRC_LOGGED_MEASUREMENT_CONFIGURATION,
        CEV_RRC_RN_RECONFIGURATION,
        CEV_RRC_CONNECTION_RESUME,
        CEV_RRC_DL_DEDICATED_MESSAGE_SEGMENT,
};

const int ul_dcch_rows[] = {
        CEV_RRC_CSFB_PARAMETERS_REQUEST_CDMA2000,
        CEV_RRC_MEASUREMENT_REPORT,
        CEV_RRC_CONNECTION_RECONFIGURATION_COMPLETE,
        CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE,
        CEV_RRC_CONNECTION_SETUP_COMPLETE,
        CEV_RRC_SECURITY_MODE_COMPLETE,
        CEV_RRC_SECURITY_MODE_FAILURE,
        CEV_RRC_UE_CAPABILITY_INFORMATION,
        CEV_RRC_UL_HANDOVER_PREPARATION_TRANSFER,
        CEV_RRC_UL_INFORMATION_TRANSFER,
        CEV_RRC_COUNTER_CHECK_RESPONSE,
        CEV_RRC_UE_INFORMATION_RESPONSE,
        CEV_RRC_PROXIMITY_INDICATION,
        CEV_RRC_RN_RECONFIGURATION_COMPLETE,
        CEV_RRC_MBMS_COUNTING_RESPONSE,
        CEV_RRC_INTER_FREQ_RSTD_MEASUREMENT_INDICATION,
};

const int ul_dcch_c2_rows[] = {
        CEV_RRC_UE_ASSISTANCE_INFORMATION,    CEV_RRC_IN_DEVICE_COEX_INDICATION,
        CEV_RRC_MBMS_INTEREST_INDICATION,     CEV_RRC_SCG_FAILURE_INFORMATION,
        CEV_RRC_SIDELINK_UE_INFORMATION,      CEV_RRC_WLAN_CONNECTION_STATUS_REPORT,
        CEV_RRC_CONNECTION_RESUME_COMPLETE,   CEV_RRC_UL_INFORMATION_TRANSFER_MRDC,
        CEV_RRC_SCG_FAILURE_INFORMATION_NR,   CEV_RRC_MEASUREMENT_REPORT_APPLICATION_LAYER,
        CEV_RRC_FAILURE_INFORMATION, // failureInformation-r15
        CEV_RRC_UL_DEDICATED_MESSAGE_SEGMENT, CEV_RRC_PUR_CONFIGURATION_REQUEST,
        CEV_RRC_FAILURE_INFORMATION_R16, // failureInformation-r16
        CEV_RRC_MCG_FAILURE_INFORMATION,      CEV_RRC_UL_INFORMATION_TRANSFER_IRAT,
};

const int dl_ccch_rows[] = {
        CEV_RRC_CONNECTION_REESTABLISHMENT,
        CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT,
        CEV_RRC_CONNECTION_REJECT,
        CEV_RRC_CONNECTION_SETUP,
};

const int ul_ccch_nb_rows[] = {
        CEV_RRC_CONNECTION_REESTABLISHMENT_REQUEST_NB,
        CEV_RRC_CONNECTION_REQUEST_NB,
        CEV_RRC_CONNECTION_RESUME_REQUEST_NB,
        CEV_RRC_EARLY_DATA_REQUEST_NB,
};

const int dl_ccch_nb_rows[] = {
        CEV_RRC_CONNECTION_REESTABLISHMENT_NB, CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NB,
        CEV_RRC_CONNECTION_REJECT_NB,          CEV_RRC_CONNECTION_SETUP_NB,
        CEV_RRC_EARLY_DATA_COMPLETE_NB,
};

const int dl_dcch_nb_rows[] = {
        CEV_RRC_DL_INFORMATION_TRANSFER_NB, CEV_RRC_CONNECTION_RECONFIGURATION_NB,
        CEV_RRC_CONNECTION_RELEASE_NB,      CEV_RRC_SECURITY_MODE_COMMAND_NB,
        CEV_RRC_UE_CAPABILITY_ENQUIRY_NB,   CEV_RRC_CONNECTION_RESUME_NB,
        CEV_RRC_UE_INFORMATION_REQUEST_NB,
};

const int ul_dcch_nb_rows[] = {
        CEV_RRC_CONNECTION_RECONFIGURATION_COMPLETE_NB,
        CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_NB,
        CEV_RRC_CONNECTION_SETUP_COMPLETE_NB,
        CEV_RRC_SECURITY_MODE_COMPLETE_NB,
        CEV_RRC_SECURITY_MODE_FAILURE_NB,
        CEV_RRC_UE_CAPABILITY_INFORMATION_NB,
        CEV_RRC_UL_INFORMATION_TRANSFER_NB,
        CEV_RRC_CONNECTION_RESUME_COMPLETE_NB,
        CEV_RRC_UE_INFORMATION_RESPONSE_NB,
        CEV_RRC_PUR_CONFIGURATION_REQUEST_NB,
};

// NR rows in the order of the TS 38.331 alternatives.
const int nr_ul_ccch_rows[] = {
        CEV_NR_RRC_SETUP_REQUEST,
        CEV_NR_RRC_RESUME_REQUEST,
        CEV_NR_RRC_REESTABLISHMENT_REQUEST,
        CEV_NR_RRC_SYSTEM_INFO_REQUEST,
};

const int nr_dl_ccch_rows[] = {
        CEV_NR_RRC_REJECT,
        CEV_NR_RRC_SETUP,
};

const int nr_dl_dcch_rows[] = {
        CEV_NR_RRC_RECONFIGURATION,
        CEV_NR_RRC_RESUME,
        CEV_NR_RRC_RELEASE,
        CEV_NR_RRC_REESTABLISHMENT,
        CEV_NR_RRC_SECURITY_MODE_COMMAND,
        CEV_NR_RRC_DL_INFORMATION_TRANSFER,
        CEV_NR_RRC_UE_CAPABILITY_ENQUIRY,
        CEV_NR_RRC_COUNTER_CHECK,
        CEV_NR_RRC_MOBILITY_FROM_NR_COMMAND,
        CEV_NR_RRC_DL_DEDICATED_MESSAGE_SEGMENT,
        CEV_NR_RRC_UE_INFORMATION_REQUEST,
        CEV_NR_RRC_DL_INFORMATION_TRANSFER_MRDC,
        CEV_NR_RRC_LOGGED_MEASUREMENT_CONFIGURATION,
};

const int nr_ul_dcch_rows[] = {
        CEV_NR_RRC_MEASUREMENT_REPORT,
        CEV_NR_RRC_RECONFIGURATION_COMPLETE,
        CEV_NR_RRC_SETUP_COMPLETE,
        CEV_NR_RRC_REESTABLISHMENT_COMPLETE,
        CEV_NR_RRC_RESUME_COMPLETE,
        CEV_NR_RRC_SECURITY_MODE_COMPLETE,
        CEV_NR_RRC_SECURITY_MODE_FAILURE,
        CEV_NR_RRC_UL_INFORMATION_TRANSFER,
        CEV_NR_RRC_LOCATION_MEASUREMENT_INDICATION,
        CEV_NR_RRC_UE_CAPABILITY_INFORMATION,
        CEV_NR_RRC_COUNTER_CHECK_RESPONSE,
        CEV_NR_RRC_UE_ASSISTANCE_INFORMATION,
        CEV_NR_RRC_FAILURE_INFORMATION,
        CEV_NR_RRC_UL_INFORMATION_TRANSFER_MRDC,
        CEV_NR_RRC_SCG_FAILURE_INFORMATION,
        CEV_NR_RRC_SCG_FAILURE_INFORMATION_EUTRA,
};

const int nr_ul_dcch_c2_rows[] = {
        CEV_NR_RRC_UL_DEDICATED_MESSAGE_SEGMENT,
        CEV_NR_RRC_DEDICATED_SIB_REQUEST,
        CEV_NR_RRC_MCG_FAILURE_INFORMATION,
        CEV_NR_RRC_UE_INFORMATION_RESPONSE,
        CEV_NR_RRC_SIDELINK_UE_INFORMATION_NR,
        CEV_NR_RRC_UL_INFORMATION_TRANSFER_IRAT,
        CEV_NR_RRC_IAB_OTHER_INFORMATION,
        CEV_NR_RRC_MBS_INTEREST_INDICATION,
        CEV_NR_RRC_UE_POSITIONING_ASSISTANCE_INFO,
        CEV_NR_RRC_MEASUREMENT_REPORT_APP_LAYER,
        CEV_NR_RRC_INDIRECT_PATH_FAILURE_INFORMATION,
};

} // namespace

void
rrc_count_msg_ul_ccch(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_UL_CCCH_Message *>(v);
    if (m->message.choice == 0) {
        if (m->message.u.c1.choice == 0)
            rrc_count_event(c, CEV_RRC_CONNECTION_REESTABLISHMENT_REQUEST);
        else if (m->message.u.c1.choice == 1)
            rrc_count_event(c, CEV_RRC_CONNECTION_REQUEST);
        return;
    }
    const auto &ext = m->message.u.messageClassExtension;
    if (ext.choice == 0) {
        rrc_count_event(c, CEV_RRC_CONNECTION_RESUME_REQUEST);
        return;
    }
    const auto &fut = ext.u.messageClassExtensionFuture_r13;
    if (fut.choice == 0 && fut.u.c3.choice == 0)
        rrc_count_event(c, CEV_RRC_EARLY_DATA_REQUEST);
}

void
rrc_count_msg_dl_ccch(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_DL_CCCH_Message *>(v);
    if (m->message.choice == 0) {
        count_at(c, dl_ccch_rows, m->message.u.c1.choice);
        return;
    }
    const auto &ext = m->message.u.messageClassExtension;
    if (ext.choice == 0 && ext.u.c2.choice == 0)
        rrc_count_event(c, CEV_RRC_EARLY_DATA_COMPLETE);
}

void
rrc_count_msg_dcch(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_DL_DCCH_Message *>(v);
    if (m->message.choice == 0)
        count_at(c, dl_dcch_rows, m->message.u.c1.choice);
}

void
rrc_count_msg_ul_dcch(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_UL_DCCH_Message *>(v);
    if (m->message.choice == 0) {
        count_at(c, ul_dcch_rows, m->message.u.c1.choice);
        return;
    }
    const auto &ext = m->message.u.messageClassExtension;
    if (ext.choice == 0)
        count_at(c, ul_dcch_c2_rows, ext.u.c2.choice);
}

void
nr_rrc_count_ul_ccch_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const NrRrc_UL_CCCH_Message *>(v);
    if (m->message.choice == 0)
        count_at(c, nr_ul_ccch_rows, m->message.u.c1.choice);
}

void
nr_rrc_count_ul_ccch1_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const NrRrc_UL_CCCH1_Message *>(v);
    if (m->message.choice == 0 && m->message.u.c1.choice == 0)
        rrc_count_event(c, CEV_NR_RRC_RESUME_REQUEST_1);
}

void
nr_rrc_count_dl_ccch_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const NrRrc_DL_CCCH_Message *>(v);
    if (m->message.choice == 0)
        count_at(c, nr_dl_ccch_rows, m->message.u.c1.choice);
}

void
nr_rrc_count_dl_dcch_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const NrRrc_DL_DCCH_Message *>(v);
    if (m->message.choice == 0)
        count_at(c, nr_dl_dcch_rows, m->message.u.c1.choice);
}

void
nr_rrc_count_ul_dcch_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const NrRrc_UL_DCCH_Message *>(v);
    if (m->message.choice == 0) {
        count_at(c, nr_ul_dcch_rows, m->message.u.c1.choice);
        return;
    }
    const auto &ext = m->message.u.messageClassExtension;
    if (ext.choice == 0)
        count_at(c, nr_ul_dcch_c2_rows, ext.u.c2.choice);
}

void
rrc_count_msg_ul_ccch_nb(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_UL_CCCH_Message_NB *>(v);
    if (m->message.choice == 0)
        count_at(c, ul_ccch_nb_rows, m->message.u.c1.choice);
}

void
rrc_count_msg_dl_ccch_nb(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_DL_CCCH_Message_NB *>(v);
    if (m->message.choice == 0)
        count_at(c, dl_ccch_nb_rows, m->message.u.c1.choice);
}

void
rrc_count_msg_dl_dcch_nb(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_DL_DCCH_Message_NB *>(v);
    if (m->message.choice == 0)
        count_at(c, dl_dcch_nb_rows, m->message.u.c1.choice);
}

void
rrc_count_msg_ul_dcch_nb(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const LteRrc_UL_DCCH_Message_NB *>(v);
    if (m->message.choice == 0)
        count_at(c, ul_dcch_nb_rows, m->message.u.c1.choice);
}

/* ---- RRC values ---- */

void *
asn1_find_ext_member(const void *v, int sib_kind, int *index)
{
    const auto *m = static_cast<const LteRrc_BCCH_DL_SCH_Message *>(v);
    // c1 alternative 0 is systemInformation, its critical extension 0
    // systemInformation-r8.
    if (m->message.choice != 0 || m->message.u.c1.choice != 0)
        return nullptr;
    const auto &ce = m->message.u.c1.u.systemInformation.criticalExtensions;
    if (ce.choice != 0)
        return nullptr;
    const auto &list = ce.u.systemInformation_r8.sib_TypeAndInfo;
    for (uint64_t i = 0; i < list.count; i++) {
        if ((int64_t)list.elems[i].choice == sib_kind) {
            if (index)
                *index = (int)i;
            return &list.elems[i].u;
        }
    }
    return nullptr;
}

static_assert(offsetof(RrcCgi, cell_id) == 4, "CGI: cell identity at the second 32-bit word");
static_assert(offsetof(RrcPlmnCellId, cell_id) == 8,
              "PLMN and cell identity: identity at the third 32-bit word");

namespace
{

uint32_t
digit(const uint32_t *d, uint64_t count, uint64_t i)
{
    return i < count ? d[i] & 0xF : 0;
}

} // namespace

// Shared by the RRC and LPP PLMN forms: MCC and MNC as lists of digits.
int
rrc_plmn_digits_to_bytes(uint8_t out[3], const uint32_t *mcc, uint64_t mcc_count,
                         const uint32_t *mnc, uint64_t mnc_count)
{
    out[0] = (uint8_t)(digit(mcc, mcc_count, 0) << 4 | digit(mcc, mcc_count, 1));
    out[1] = (uint8_t)(digit(mcc, mcc_count, 2) << 4 | digit(mnc, mnc_count, 0));
    out[2] = (uint8_t)(digit(mnc, mnc_count, 1) << 4 |
                       (mnc_count > 2 ? digit(mnc, mnc_count, 2) : 0xF));
    return mcc_count ? 0 : -1;
}

int
rrc_plmn_to_bytes(uint8_t out[3], const LteRrc_PLMN_Identity *plmn)
{
    if (!plmn->mcc_present) {
        rrc_plmn_digits_to_bytes(out, nullptr, 0, plmn->mnc.elems, plmn->mnc.count);
        return -1;
    }
    return rrc_plmn_digits_to_bytes(out, plmn->mcc.elems, plmn->mcc.count, plmn->mnc.elems,
                                    plmn->mnc.count);
}

int
rrc_cgi_to_bytes(RrcCgi *out, const LteRrc_CellGlobalIdEUTRA *cgi)
{
    int r = rrc_plmn_to_bytes(out->plmn, &cgi->plmn_Identity);
    out->cell_id =
            cgi->cellIdentity.len <= 32 ? (uint32_t)asn1_bit_string_to_int(&cgi->cellIdentity) : 0;
    return r;
}

int
rrc_plmn_cell_id_to_bytes(RrcPlmnCellId *out, const LteRrc_PLMN_Identity *plmn,
                          const ASN1BitString *cell_id)
{
    int r = rrc_plmn_to_bytes(out->plmn, plmn);
    out->cell_id = cell_id->len <= 64 ? asn1_bit_string_to_int(cell_id) : 0;
    return r;
}

int
rrc_map_enum_1(int v)
{
    return v == 0 ? 1 : v == 1 ? 2 : v;
}

int
rrc_map_enum_2(int carriers, int bandwidth)
{
    if (carriers <= 0)
        return 0;
    switch (carriers) {
    case 1:
        return 0;
    case 2:
        return bandwidth < 21 ? 1 : 2;
    case 3:
        return 3;
    case 4:
        return 4;
    default:
        return 5;
    }
}
