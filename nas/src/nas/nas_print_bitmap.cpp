// NAS IE printers of capability and status bit maps (TS 24.301 9.9.3.34,
// 9.9.3.36, 9.9.3.12A; TS 24.501 9.11.3.1, 9.11.3.5, 9.11.3.44, 9.11.3.54,
// 9.11.3.57, 9.11.3.59, 9.11.4.1, 9.11.4.18): every octet in hex, followed by
// the names of its bits where the IE defines them.
#include "nas_print_internal.h"

#include "nas/nas_print.h"

#include <stdlib.h>

using namespace nas_internal;

namespace
{

// The bit list of one octet. fields: one token per conversion of fmt,
// "H" (bit H), "H-L" (bits H to L as a number), with a trailing letter
// naming the text table of a "%s" conversion; null: bits 8 to 1.
struct BitList {
    const char *fmt;
    const char *fields;
};

const char *const nfs_support_texts[4] = {
        "not supported",
        "supported in NR connected to 5GCN only",
        "supported in E-UTRA connected to 5GCN only",
        "supported in NR connected to 5GCN and E-UTRA connected to 5GCN",
};
const char *const restrict_ec_texts[4] = {
        "both CE mode A and CE mode B are not restricted",
        "both CE mode A and CE mode B are restricted",
        "CE mode B is restricted",
        "reserved",
};

const char *const *
text_table(char c)
{
    switch (c) {
    case 'c':
        return nas_ciot_5gs_texts;
    case 'e':
        return nfs_support_texts;
    default:
        return restrict_ec_texts;
    }
}

// Prints fmt with its "%d" and "%s" conversions filled from the octet.
void
print_bit_list(NasPrintCtx *ctx, const BitList &bl, uint8_t v)
{
    const char *f = bl.fields ? bl.fields : "8 7 6 5 4 3 2 1";
    const char *p = bl.fmt;
    while (*p) {
        const char *pc = p;
        while (*pc && *pc != '%')
            pc++;
        if (pc > p)
            nas_print_raw(ctx, "%.*s", (int)(pc - p), p);
        if (!*pc)
            break;
        // the next field
        while (*f == ' ')
            f++;
        char *end;
        int hi = (int)strtol(f, &end, 10), lo = hi;
        if (*end == '-')
            lo = (int)strtol(end + 1, &end, 10);
        int val = (v >> (lo - 1)) & ((1 << (hi - lo + 1)) - 1);
        if (pc[1] == 's')
            nas_print_raw(ctx, "%s", text_table(*end)[val & 3]);
        else
            nas_print_raw(ctx, "%d", val);
        if (*end && *end != ' ')
            end++;
        f = end;
        p = pc + 2;
    }
}

void
print_bit_map(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, const BitList *lists,
              int count)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int i = 0; i < n; i++) {
        nas_printf(ctx, "0x%02x", v[i]);
        if (i < count)
            print_bit_list(ctx, lists[i], v[i]);
        nas_print_raw(ctx, "\n");
    }
    ctx->indent -= 2;
}

#define EEA_LIST \
    " (EEA0=%d, 128-EEA1=%d, 128-EEA2=%d, 128-EEA3=%d, EEA4=%d, EEA5=%d, EEA6=%d, EEA7=%d)"
#define UEA_LIST " (UEA0=%d, UEA1=%d, UEA2=%d, UEA3=%d, UEA4=%d, UEA5=%d, UEA6=%d, UEA7=%d)"
#define EA5G_LIST                                                                                 \
    " (5G-EA0=%d, 128-5G-EA1=%d, 128-5G-EA2=%d, 128-5G-EA3=%d, 5G-EA4=%d, 5G-EA5=%d, 5G-EA6=%d, " \
    "5G-EA7=%d)"
#define IA5G_LIST                                                                                 \
    " (5G-IA0=%d, 128-5G-IA1=%d, 128-5G-IA2=%d, 128-5G-IA3=%d, 5G-IA4=%d, 5G-IA5=%d, 5G-IA6=%d, " \
    "5G-IA7=%d)"

const BitList g5mm_capability[] = {
        {" (SGC=%d, 5G-IPHC-CP CIoT=%d, N3 data=%d, 5G-CP CIoT=%d, RestrictEC=%d, LPP=%d, HO "
         "attach=%d, S1 mode=%d)",
         nullptr},
        {" (RACS=%d, NSSAA=%d, 5G-LCS=%d, V2XCNPC5=%d, V2XCEPC5=%d, V2X=%d, 5G-UP CIoT=%d, "
         "5GSRVCC=%d)",
         nullptr},
        {" (5G ProSe-l2relay=%d, 5G ProSe-dc=%d, 5G ProSe-dd=%d, ER-NSSAI=%d, 5G-EHC-CP CIoT=%d, "
         "multipleUP=%d, WUSA=%d, CAG=%d)",
         nullptr},
        {" (PR=%d, RPR=%d, PIV=%d, NCR=%d, NR-PSSI=%d, 5G ProSe-l3rmt=%d, 5G ProSe-l2rmt=%d, 5G "
         "ProSe-l3relay=%d)",
         nullptr},
        {" (MPSIU=%d, UAS=%d, NSAG=%d, Ex-CAG=%d, SSNPNSI=%d, Event Notification=%d, MINT=%d, "
         "NSSRG=%d)",
         nullptr},
        {" (SBTS=%d, NSR=%d, LADN-DS=%d, RANtiming=%d, ECI=%d, ESI=%d, RCMAN=%d, RCMAP=%d)",
         nullptr},
        {" (5G ProSe-l2end=%d, 5G ProSe-l3U2U relay=%d, 5G ProSe-l2U2U relay=%d, RSLPS=%d, "
         "SBNS=%d, UN-PER=%d, A2XNPC5=%d, A2XEPC5=%d)",
         nullptr},
        {" (A2X-Uu=%d, SLVI=%d, TempNS=%d, SUPL=%d, LCS-UPP=%d, PNS=%d, RSLP=%d, 5G "
         "ProSe-l3end=%d)",
         nullptr},
        {" (NSUC=%d, RSLPL=%d, NVL-SATNR=%d, MCSIU=%d)", "4 3 2 1"},
};

const BitList ue_network_capability[] = {
        {EEA_LIST, nullptr},
        {" (EIA0=%d, 128-EIA1=%d, 128-EIA2=%d, 128-EIA3=%d, EIA4=%d, EIA5=%d, EIA6=%d, "
         "EPS-UPIP=%d)",
         nullptr},
        {UEA_LIST, nullptr},
        {" (UCS2=%d, UIA1=%d, UIA2=%d, UIA3=%d, UIA4=%d, UIA5=%d, UIA6=%d, UIA7=%d)", nullptr},
        {" (ProSe-dd=%d, ProSe=%d, H.245-ASH=%d, ACC-CSFB=%d, LPP=%d, LCS=%d, 1xSRVCC=%d, "
         "NF=%d)",
         nullptr},
        {" (ePCO=%d, HC-CP CIoT=%d, ERw/oPDN=%d, S1-U data=%d, UP CIoT=%d, CP CIoT=%d, "
         "ProSe-relay=%d, ProSe-dc=%d)",
         nullptr},
        {" (15 bearers=%d, SGC=%d, N1mode=%d, DCNR=%d, CP backoff=%d, RestrictEC=%d, V2X "
         "PC5=%d, multipleDRB=%d)",
         nullptr},
        {" (RPR=%d, PIV=%d, NCR=%d, V2X NR-PC5=%d, UP-MT-EDT=%d, CP-MT-EDT=%d, WUSA=%d, "
         "RACS=%d)",
         nullptr},
        {" (RCLIN=%d, EDC=%d, PTCC=%d, PR=%d)", "4 3 2 1"},
};

const BitList eps_ue_security_capability[] = {
        ue_network_capability[0],
        ue_network_capability[1],
        ue_network_capability[2],
        {" (Spare=%d, UIA1=%d, UIA2=%d, UIA3=%d, UIA4=%d, UIA5=%d, UIA6=%d, UIA7=%d)", nullptr},
        {" (Spare=%d, GEA1=%d, GEA2=%d, GEA3=%d, GEA4=%d, GEA5=%d, GEA6=%d, GEA7=%d)", nullptr},
};

const BitList g5_ue_security_capability[] = {
        {EA5G_LIST, nullptr},
        {IA5G_LIST, nullptr},
        {EEA_LIST, nullptr},
        {" (EIA0=%d, 128-EIA1=%d, 128-EIA2=%d, 128-EIA3=%d, EIA4=%d, EIA5=%d, EIA6=%d, EIA7=%d)",
         nullptr},
};

const BitList ue_additional_security_capability[] = {
        {EA5G_LIST, nullptr},
        {" (5G-EA8=%d, 5G-EA9=%d, 5G-EA10=%d, 5G-EA11=%d, 5G-EA12=%d, 5G-EA13=%d, 5G-EA14=%d, "
         "5G-EA15=%d)",
         nullptr},
        {IA5G_LIST, nullptr},
        {" (5G-IA8=%d, 5G-IA9=%d, 5G-IA10=%d, 5G-IA11=%d, 5G-IA12=%d, 5G-IA13=%d, 5G-IA14=%d, "
         "5G-IA15=%d)",
         nullptr},
};

const BitList n1_ue_network_capability[] = {
        {" (5G-EHC-CP CIoT=%d 5GS-PNB-CIoT=%s, 5G-UP CIoT=%d, 5G-HC-CP CIoT=%d, N3 data=%d, "
         "5G-CP CIoT=%d)",
         "7 6-5c 4 3 2 1"},
};

const BitList eps_network_feature_support[] = {
        {" (CP CIoT=%d, ERw/oPDN=%d, ESRPS=%d, CS-LCS=%d, EPC-LCS=%d, EMC BS=%d, IMS VoPS=%d)",
         "8 7 6 5-4 3 2 1"},
        {" (15 bearers=%d, IWK N26=%d, RestrictDCNR=%d, RestrictEC=%d, ePCO=%d, HC-CP CIoT=%d, "
         "S1-U data=%d, UP CIoT=%d)",
         nullptr},
        {" (EDC=%d, PTCC=%d, PR=%d, RPR=%d, PIV=%d, NCR=%d)", "6 5 4 3 2 1"},
};

const BitList g5s_network_feature_support[] = {
        {" (MPSI=%d, IWK N26=%d, EMF=%s, EMC=%s, IMS-VoPS-N3GPP=%d, IMS-VoPS-3GPP=%d)",
         "8 7 6-5e 4-3e 2 1"},
        {" (5G-UP CIoT=%d, 5G-IPHC-CP CIoT=%d, N3 data=%d, 5G-CP CIoT=%d, RestrictEC=%s, "
         "MCSI=%d, EMCN3=%d)",
         "8 7 6 5 4-3r 2 1"},
        {" (UN-PER=%d, PR=%d, RPR=%d, PIV=%d, NCR=%d, 5G-EHC-CP CIoT=%d, ATS-IND=%d, "
         "5G-LCS=%d)",
         nullptr},
        {" (RSLP=%d, SUPL=%d, LCS-UPP=%d, NAPS=%d)", "4 3 2 1"},
};

const BitList g5sm_capability[] = {
        {" (TPMIC=%d, ATSSS-ST=%d, EPT-S1=%d, MH6-PDU=%d, RqoS=%d)", "8 7-4 3 2 1"},
        {" (MPQUIC-UDP=%d, MPTCP=%d, ATSSS-LL=%d, SDNAEPC=%d, APMQF=%d)", "7 6 5-4 2 1"},
};

const BitList g5sm_network_feature_support[] = {
        {" (NAPS=%d, EPT-S1=%d)", "2 1"},
};

const BitList ebi_status[] = {
        {" (EBI(7)=%d, EBI(6)=%d, EBI(5)=%d, EBI(4)=%d, EBI(3)=%d, EBI(2)=%d, EBI(1)=%d, "
         "EBI(0)=%d)",
         nullptr},
        {" (EBI(15)=%d, EBI(14)=%d, EBI(13)=%d, EBI(12)=%d, EBI(11)=%d, EBI(10)=%d, EBI(9)=%d, "
         "EBI(8)=%d)",
         nullptr},
};

const BitList psi_status[] = {
        {" (PSI(7)=%d, PSI(6)=%d, PSI(5)=%d, PSI(4)=%d, PSI(3)=%d, PSI(2)=%d, PSI(1)=%d, "
         "PSI(0)=%d)",
         nullptr},
        {" (PSI(15)=%d, PSI(14)=%d, PSI(13)=%d, PSI(12)=%d, PSI(11)=%d, PSI(10)=%d, PSI(9)=%d, "
         "PSI(8)=%d)",
         nullptr},
};

} // namespace

#define BIT_MAP_PRINTER(fn, lists)                                                     \
    void fn(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)                  \
    {                                                                                  \
        print_bit_map(ctx, ie, value, lists, (int)(sizeof(lists) / sizeof(lists[0]))); \
    }

BIT_MAP_PRINTER(nas_print_5gmm_capability, g5mm_capability)
BIT_MAP_PRINTER(nas_print_ue_network_capability, ue_network_capability)
BIT_MAP_PRINTER(nas_print_eps_ue_security_capability, eps_ue_security_capability)
BIT_MAP_PRINTER(nas_print_5g_ue_security_capability, g5_ue_security_capability)
BIT_MAP_PRINTER(nas_print_ue_additional_security_capability, ue_additional_security_capability)
BIT_MAP_PRINTER(nas_print_n1_ue_network_capability, n1_ue_network_capability)
BIT_MAP_PRINTER(nas_print_eps_network_feature_support, eps_network_feature_support)
BIT_MAP_PRINTER(nas_print_5gs_network_feature_support, g5s_network_feature_support)
BIT_MAP_PRINTER(nas_print_5gsm_capability, g5sm_capability)
BIT_MAP_PRINTER(nas_print_5gsm_network_feature_support, g5sm_network_feature_support)
BIT_MAP_PRINTER(nas_print_ebi_status, ebi_status)
BIT_MAP_PRINTER(nas_print_psi_status, psi_status)
