// NAS IE printers of one-octet values: flag sets, enumerations, key set
// identifiers, DRX parameters and GPRS timers (TS 24.008, TS 24.301,
// TS 24.501 chapter 9).
#include "nas/nas_print.h"

namespace
{

// The first octet of a value: a V array, or the octet string of an LV IE
// (0 when empty).
uint8_t
octet(const NasIeDesc *ie, const void *value)
{
    if (ie->format == NAS_IE_FORMAT_V)
        return static_cast<const uint8_t *>(value)[0];
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    return s->len ? s->buf[0] : 0;
}

// The octets of a value: n is the V length or the octet string's length.
const uint8_t *
octets(const NasIeDesc *ie, const void *value, int *n)
{
    if (ie->format == NAS_IE_FORMAT_V) {
        *n = ie->len_min > 0 ? ie->len_min : 1;
        return static_cast<const uint8_t *>(value);
    }
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    *n = (int)s->len;
    return s->buf;
}

int
bit(uint8_t v, int b) // bit b, numbered 8 (MSB) to 1
{
    return (v >> (b - 1)) & 1;
}

const char *const ciot_eps[] = {"no additional information", "control plane CIoT EPS optimization",
                                "user plane CIoT EPS optimization", "reserved"};
const char *const usage_setting[] = {"Voice centric", "Data centric"};
const char *const voice_domain[] = {"CS voice only", "IMS PS Voice only",
                                    "CS voice preferred, IMS PS Voice as secondary",
                                    "IMS PS voice preferred, CS Voice as secondary"};

const NasValueName reg_result_access[] = {
        {1, "3GPP access"}, {2, "Non-3GPP access"}, {3, "3GPP access and non-3GPP access"},
        {15, "reserved"},   {0, nullptr},
};
const NasValueName cp_service_5gs[] = {
        {0, "mobile originating request"},
        {1, "mobile terminating request"},
        {2, "emergency services"},
        {3, "emergency services fallback"},
        {0, nullptr},
};
const NasValueName identity_5gs[] = {
        {1, "SUCI"},   {2, "5G-GUTI"},     {3, "IMEI"},   {4, "5G-S-TMSI"},
        {5, "IMEISV"}, {6, "MAC address"}, {7, "EUI-64"}, {0, nullptr},
};
const NasValueName access_types[] = {
        {1, "3GPP access"},
        {2, "Non-3GPP access"},
        {0, nullptr},
};
const NasValueName ssc_modes[] = {{1, "1"}, {2, "2"}, {3, "3"}, {0, nullptr}};
const NasValueName pdu_session_types[] = {
        {1, "IPv4"},     {2, "IPv6"},     {3, "IPv4v6"}, {4, "Unstructured"},
        {5, "Ethernet"}, {7, "reserved"}, {0, nullptr},
};
const NasValueName identity_eps[] = {
        {1, "IMSI"}, {2, "IMEI"}, {3, "IMEISV"}, {4, "TMSI"}, {0, nullptr},
};
const NasValueName eps_update_results[] = {
        {0, "TA updated"},
        {1, "combined TA/LA updated"},
        {4, "TA updated and ISR activated "},
        {5, "combined TA/LA updated and ISR activated"},
        {0, nullptr},
};
const NasValueName generic_container_types[] = {
        {0, "Reserved"},
        {1, "LTE Positioning Protocol (LPP) message"},
        {2, "Location services message containe"},
        {0, nullptr},
};
const NasValueName drx_names[] = {
        {0, "DRX value not specified"},     {1, "DRX cycle parameter T = 32"},
        {2, "DRX cycle parameter T = 64"},  {3, "DRX cycle parameter T = 128"},
        {4, "DRX cycle parameter T = 256"}, {0, nullptr},
};
const NasValueName nb_n1_drx_names[] = {
        {0, "DRX value not specified"},      {1, "DRX cycle parameter T = 32"},
        {2, "DRX cycle parameter T = 64"},   {3, "DRX cycle parameter T = 128"},
        {4, "DRX cycle parameter T = 256"},  {5, "DRX cycle parameter T = 512"},
        {7, "DRX cycle parameter T = 1024"}, {0, nullptr},
};
const NasValueName nb_s1_drx_names[] = {
        {0, "DRX value not specified and use cell specific DRX value"},
        {1, "DRX cycle parameter T = 32"},
        {2, "DRX cycle parameter T = 64"},
        {3, "DRX cycle parameter T = 128"},
        {4, "DRX cycle parameter T = 256"},
        {5, "DRX cycle parameter T = 512"},
        {6, "DRX cycle parameter T = 1024"},
        {0, nullptr},
};
const NasValueName reg_types[] = {
        {1, "initial registration"},
        {2, "mobility registration updating"},
        {3, "periodic registration updating"},
        {4, "emergency registration"},
        {5, "SNPN onboarding registration"},
        {6, "disaster roaming mobility registration updating"},
        {7, "disaster roaming initial registration"},
        {0, nullptr},
};
const NasValueName eps_update_types[] = {
        {0, "TA updating"},
        {1, "combined TA/LA updating"},
        {2, "combined TA/LA updating with IMSI attach"},
        {3, "periodic updating"},
        {0, nullptr},
};
const NasValueName cp_service_eps[] = {
        {0, "mobile originating request"},
        {1, "mobile terminating request"},
        {0, nullptr},
};
const NasValueName detach_dl[] = {
        {1, "re-attach required"},
        {2, "re-attach not required"},
        {3, "IMSI detach"},
        {0, nullptr},
};
const NasValueName detach_ul[] = {
        {1, "EPS detach"},
        {2, "IMSI detach"},
        {3, "combined EPS/IMSI detach"},
        {0, nullptr},
};
const NasValueName timer3_units[] = {
        {0, "10 minutes"}, {1, "1 hour"},      {2, "10 hours"},
        {3, "2 seconds"},  {4, "30 seconds"},  {5, "1 minute"},
        {6, "320 hours"},  {7, "deactivated"}, {0, nullptr},
};
const NasValueName timer2_units[] = {
        {0, "2 seconds"}, {1, "1 minute"}, {2, "decihours"}, {7, "deactivated"}, {0, nullptr},
};
const char *const edrx_cycles[16] = {
        "S1/NB-N1/WB-N1:5.12s; NR-5GCN: 2.56s",        "S1/NB-N1/WB-N1:10.24s; NR-5GCN: 5.12s",
        "S1/NB-N1/WB-N1:20.48s; NR-5GCN: 10.24s",      "S1/NB-N1/WB-N1:40.96s; NR-5GCN: 20.48s",
        "S1/NB-N1/WB-N1:61.44s; NR-5GCN: 40.96s",      "S1/NB-N1/WB-N1:81.92s; NR-5GCN: 81.92s",
        "S1/NB-N1/WB-N1:102.4s; NR-5GCN: 163.84s",     "S1/NB-N1/WB-N1:122.88s; NR-5GCN: 327.68s",
        "S1/NB-N1/WB-N1:143.36s; NR-5GCN: 655.36s",    "S1/NB-N1/WB-N1:163.84s; NR-5GCN: 1310.72s",
        "S1/NB-N1/WB-N1:327.68s; NR-5GCN: 2621.44s",   "S1/NB-N1/WB-N1:655.36s; NR-5GCN: 5242.88s",
        "S1/NB-N1/WB-N1:1310.72s; NR-5GCN: 10485.76s", "S1/NB-N1/WB-N1:2621.44s; NR-5GCN: 2.56s",
        "S1/NB-N1/WB-N1:5242.88s; NR-5GCN: 2.56s",     "S1/NB-N1/WB-N1:10485.76s; NR-5GCN: 2.56s",
};

// "%s = 0x%x (%s)\n" with the masked value looked up.
void
lookup_line(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, int mask,
            const NasValueName *t)
{
    const int k = octet(ie, value) & mask;
    nas_printf(ctx, "%s = 0x%x (%s)\n", ie->name, k, nas_value_name(t, k));
}

// "%s = 0x%02x (%s)\n" with the whole octet and its masked value looked up.
void
lookup_line_full(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, int mask,
                 const NasValueName *t)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v, nas_value_name(t, v & mask));
}

} // namespace

const char *const nas_ciot_5gs_texts[4] = {"no additional information",
                                           "control plane CIoT 5GS optimization",
                                           "user plane CIoT 5GS optimization", "reserved"};

const NasValueName nas_5gs_request_type_names[] = {
        {1, "initial request"},
        {2, "existing PDU session"},
        {3, "initial emergency request"},
        {4, "existing emergency PDU session"},
        {5, "modification request"},
        {6, "MA PDU request"},
        {7, "reserved"},
        {0, nullptr},
};

const char *const nas_release_assistance_texts[4] = {
        "no information available", "no further uplink and downlink expected",
        "single downlink and no uplink expected", "reserved"};

/* ---- One-line flag and field printers ---- */

void
nas_print_ue_status(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (N1 mode reg=%d, S1 mode reg=%d)\n", ie->name, v, bit(v, 2),
               bit(v, 1));
}

void
nas_print_ms_network_feature_support(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v,
               bit(v, 1) ? "MS supports the extended periodic timer in this domain"
                         : "MS does not support the extended periodic timer in this domain ");
}

void
nas_print_device_properties(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v,
               bit(v, 1) ? "configured for NAS signalling low priority"
                         : "not configured for NAS signalling low priority");
}

void
nas_print_additional_update_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s, %s, %s)\n", ie->name, v, ciot_eps[(v >> 2) & 3],
               bit(v, 2) ? "keeping NAS signalling connection required"
                         : "keeping NAS signalling connection not required",
               bit(v, 1) ? "SMS only" : "no additional information");
}

void
nas_print_network_policy(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v,
               bit(v, 1) ? "Unsecured redirection to GERAN or UTRAN not allowed"
                         : "Unsecured redirection to GERAN or UTRAN allowed");
}

void
nas_print_additional_update_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    static const char *const t[] = {"no additional information", "CS Fallback not preferred",
                                    "SMS only", "reserved"};
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v, t[v & 3]);
}

void
nas_print_extended_emm_cause(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s, %s, %s)\n", ie->name, v,
               bit(v, 3) ? "NB-IoT not allowed" : "NB-IoT allowed",
               bit(v, 2) ? "requested EPS optimization not supported"
                         : "no EPS optimization information",
               bit(v, 1) ? "E-UTRAN not allowed" : "E-UTRAN allowed");
}

void
nas_print_eps_security_algorithms(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (EEA%d, EIA%d)\n", ie->name, v, (v >> 4) & 7, v & 7);
}

void
nas_print_5g_security_algorithms(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (5G-EA%d, 5G-IA%d)\n", ie->name, v, v >> 4, v & 15);
}

void
nas_print_paging_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = %u (%s)\n", ie->name, v, bit(v, 1) ? "TMSI" : "IMSI");
}

void
nas_print_reattempt_indicator(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (EPLMNC=%d, RATC=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_release_assistance(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = %x (%s)\n", ie->name, v, nas_release_assistance_texts[v & 3]);
}

void
nas_print_n5gc_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (N5GCREG=%d)\n", ie->name, v, bit(v, 1));
}

void
nas_print_5gs_update_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx,
               "%s = 0x%02x (EPS-PNB-CIoT=%s, 5GS-PNB-CIoT=%s, NG-RAN-RCU=%d, SMS requested=%d)\n",
               ie->name, v, ciot_eps[(v >> 4) & 3], nas_ciot_5gs_texts[(v >> 2) & 3], bit(v, 2),
               bit(v, 1));
}

void
nas_print_network_slicing_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (DCNI=%d, NSSCI=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_ue_usage_setting(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v, usage_setting[v & 1]);
}

void
nas_print_mico_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (SPRTI=%d, RAAI=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_non_3gpp_nw_policies(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (N3EN=%d)\n", ie->name, v, bit(v, 1));
}

void
nas_print_nssai_inclusion_mode(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (%c)\n", ie->name, v, 'A' + (v & 3));
}

void
nas_print_additional_config_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (SCMR=%d)\n", ie->name, v, bit(v, 1));
}

void
nas_print_sms_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (SAI=%d)\n", ie->name, v, bit(v, 1));
}

void
nas_print_config_update_indication(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (RED=%d, ACK=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_additional_5g_security_info(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (RINMR=%d, HDP=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_5gsm_congestion_reattempt(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (CATBO=%d, ABO=%d)\n", ie->name, v, bit(v, 2), bit(v, 1));
}

void
nas_print_allowed_ssc_mode(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%x (SSC3=%d, SSC2=%d, SSC1=%d)\n", ie->name, v, bit(v, 3), bit(v, 2),
               bit(v, 1));
}

void
nas_print_max_packet_filters(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *p = octets(ie, value, &n);
    const int v = n >= 2 ? (p[0] << 8 | p[1]) >> 5 : 0;
    nas_printf(ctx, "%s = %d\n", ie->name, v);
}

void
nas_print_5gs_registration_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx,
               "%s = 0x%02x (Disaster roaming registration result=%d, Emergency registered=%d, "
               "NSSAA to be performed=%d, SMS allowed=%d, %s)\n",
               ie->name, v, bit(v, 7), bit(v, 6), bit(v, 5), bit(v, 4),
               nas_value_name(reg_result_access, v & 7));
}

void
nas_print_voice_domain_preference(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    octets(ie, value, &n);
    if (n < 1)
        return;
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s, %s)\n", ie->name, v, voice_domain[v & 3],
               usage_setting[bit(v, 3)]);
}

void
nas_print_wus_assistance(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *p = octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int i = 0; i < n; i++) {
        if (p[i] < 32)
            nas_printf(ctx, "UE paging probability information = %d (%d%%)\n", p[i],
                       p[i] < 20 ? 5 * p[i] : 100);
        else
            nas_printf(ctx, "WUS assistance information type %d = 0x%02x\n", p[i] >> 5,
                       p[i] & 0x1F);
    }
    ctx->indent -= 2;
}

void
nas_print_nothing(NasPrintCtx *, const NasIeDesc *, const void *)
{
}

/* ---- Lookup printers ---- */

void
nas_print_enum(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = %u (%s)\n", ie->name, v, nas_value_name(ie->names, v));
}

void
nas_print_enum_hex(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = 0x%02x (%s)\n", ie->name, v, nas_value_name(ie->names, v));
}

void
nas_print_5gs_cp_service_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 7, cp_service_5gs);
}

void
nas_print_5gs_identity_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 7, identity_5gs);
}

void
nas_print_access_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 3, access_types);
}

void
nas_print_request_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 7, nas_5gs_request_type_names);
}

void
nas_print_ssc_mode(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 7, ssc_modes);
}

void
nas_print_pdu_session_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line(ctx, ie, value, 7, pdu_session_types);
}

void
nas_print_eps_identity_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const int k = octet(ie, value) & 7;
    nas_printf(ctx, "%s = %d (%s)\n", ie->name, k, nas_value_name(identity_eps, k));
}

void
nas_print_eps_update_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const int k = octet(ie, value) & 7;
    nas_printf(ctx, "EPS update result = %d (%s)\n", k, nas_value_name(eps_update_results, k));
}

void
nas_print_generic_container_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = %u (%s)\n", ie->name, v, nas_value_name(generic_container_types, v));
    ctx->container_type = v;
}

void
nas_print_payload_container_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s = %u (%s)\n", ie->name, v,
               nas_value_name(nas_payload_container_type_names, v));
    ctx->container_type = v;
}

void
nas_print_drx(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line_full(ctx, ie, value, 15, drx_names);
}

void
nas_print_nb_n1_drx(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    lookup_line_full(ctx, ie, value, 15, nb_n1_drx_names);
}

/* ---- Block printers ---- */

void
nas_print_key_set_identifier(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_printf(ctx, "TSC = %d\n", bit(v, 4));
    nas_printf(ctx, "NAS key set identifier = %d\n", v & 7);
    ctx->indent -= 2;
}

static void
flag_and_value(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, const char *flag,
               const NasValueName *t)
{
    const uint8_t v = octet(ie, value);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_printf(ctx, "%s = %d\n", flag, bit(v, 4));
    nas_printf(ctx, "Value = %d (%s)\n", v & 7, nas_value_name(t, v & 7));
    ctx->indent -= 2;
}

void
nas_print_5gs_registration_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    flag_and_value(ctx, ie, value, "Follow-on request bit", reg_types);
}

void
nas_print_eps_update_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    flag_and_value(ctx, ie, value, "Active flag", eps_update_types);
}

void
nas_print_eps_cp_service_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    flag_and_value(ctx, ie, value, "Active flag", cp_service_eps);
}

void
nas_print_nb_s1_drx(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const int k = octet(ie, value) & 15;
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_printf(ctx, "NB-S1 mode DRX value = %d (%s)\n", k, nas_value_name(nb_s1_drx_names, k));
    ctx->indent -= 2;
}

void
nas_print_extended_drx(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *p = octets(ie, value, &n);
    if (n < 1)
        return;
    const int ptw = p[0] >> 4, cycle = p[0] & 15;
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_printf(ctx, "Paging Time Window = %d (WB-S1/WB-N1:%.2fs; NB-S1/NB-N1:%.2fs)\n", ptw,
               1.28 * (ptw + 1), 2.56 * (ptw + 1));
    nas_printf(ctx, "eDRX cycle = %d (%s)\n", cycle, edrx_cycles[cycle]);
    if (n >= 2)
        nas_printf(ctx, "Extended Paging Time Window = %d (NR-5GCN:%.2fs)\n", p[1],
                   1.28 * (p[1] + 1));
    ctx->indent -= 2;
}

void
nas_print_detach_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    if (ie->dir)
        nas_printf(ctx, "Detach type = %d (%s)\n", v, nas_value_name(detach_dl, v & 7));
    else
        nas_printf(ctx, "Detach type = %d (switch_off=%d, %s)\n", v, bit(v, 4),
                   nas_value_name(detach_ul, v & 7));
}

void
nas_print_deregistration_type(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const uint8_t v = octet(ie, value);
    if (ie->dir)
        nas_printf(ctx,
                   "Deregistration type = 0x%x (Re-registration required=%d, Access type=%s)\n", v,
                   bit(v, 3), nas_value_name(reg_result_access, v & 3));
    else
        nas_printf(ctx, "Deregistration type = 0x%x (Switch off=%d, Access type=%s)\n", v,
                   bit(v, 4), nas_value_name(reg_result_access, v & 3));
}

void
nas_print_timer_value(NasPrintCtx *ctx, const char *name, uint8_t v, int gprs_timer_3)
{
    nas_printf(ctx, "%s:\n", name);
    ctx->indent += 2;
    nas_printf(ctx, "Value = %d\n", v & 0x1F);
    nas_printf(ctx, "Unit = %d (%s)\n", v >> 5,
               nas_value_name(gprs_timer_3 ? timer3_units : timer2_units, v >> 5));
    ctx->indent -= 2;
}

void
nas_print_gprs_timer_3(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_timer_value(ctx, ie->name, octet(ie, value), 1);
}

void
nas_print_gprs_timer_2(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_timer_value(ctx, ie->name, octet(ie, value), 0);
}
