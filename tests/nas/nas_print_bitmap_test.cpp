// NAS IE printers of capability and status bit maps: the bit names of each
// octet (TS 24.301 9.9.3.12A, 9.9.3.34; TS 24.501 9.11.3.1, 9.11.3.5,
// 9.11.3.44, 9.11.4.1), written out here bit by bit.
#include "nas_ie_print_util.h"

using namespace trace_test;

namespace
{

using BitMapPrint = IePrinter;

TEST_F(BitMapPrint, OctetsAndBitNames)
{
    const PrintCase cases[] = {
            {nas_print_psi_status,
             "PDU session status",
             {0x20, 0x00},
             0,
             "PDU session status:\n"
             "  0x20 (PSI(7)=0, PSI(6)=0, PSI(5)=1, PSI(4)=0, PSI(3)=0, PSI(2)=0, PSI(1)=0, "
             "PSI(0)=0)\n"
             "  0x00 (PSI(15)=0, PSI(14)=0, PSI(13)=0, PSI(12)=0, PSI(11)=0, PSI(10)=0, "
             "PSI(9)=0, PSI(8)=0)\n"},
            {nas_print_psi_status, "Uplink data status", {}, 0, "Uplink data status:\n"},
            {nas_print_ebi_status,
             "EPS bearer context status",
             {0x01, 0x80, 0x33},
             0,
             "EPS bearer context status:\n"
             "  0x01 (EBI(7)=0, EBI(6)=0, EBI(5)=0, EBI(4)=0, EBI(3)=0, EBI(2)=0, EBI(1)=0, "
             "EBI(0)=1)\n"
             "  0x80 (EBI(15)=1, EBI(14)=0, EBI(13)=0, EBI(12)=0, EBI(11)=0, EBI(10)=0, "
             "EBI(9)=0, EBI(8)=0)\n"
             "  0x33\n"},
            {nas_print_5gmm_capability,
             "5GMM capability",
             {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xFF},
             0,
             "5GMM capability:\n"
             "  0x00 (SGC=0, 5G-IPHC-CP CIoT=0, N3 data=0, 5G-CP CIoT=0, RestrictEC=0, LPP=0, "
             "HO attach=0, S1 mode=0)\n"
             "  0x00 (RACS=0, NSSAA=0, 5G-LCS=0, V2XCNPC5=0, V2XCEPC5=0, V2X=0, 5G-UP CIoT=0, "
             "5GSRVCC=0)\n"
             "  0x00 (5G ProSe-l2relay=0, 5G ProSe-dc=0, 5G ProSe-dd=0, ER-NSSAI=0, "
             "5G-EHC-CP CIoT=0, multipleUP=0, WUSA=0, CAG=0)\n"
             "  0x00 (PR=0, RPR=0, PIV=0, NCR=0, NR-PSSI=0, 5G ProSe-l3rmt=0, 5G "
             "ProSe-l2rmt=0, 5G ProSe-l3relay=0)\n"
             "  0x00 (MPSIU=0, UAS=0, NSAG=0, Ex-CAG=0, SSNPNSI=0, Event Notification=0, "
             "MINT=0, NSSRG=0)\n"
             "  0x00 (SBTS=0, NSR=0, LADN-DS=0, RANtiming=0, ECI=0, ESI=0, RCMAN=0, RCMAP=0)\n"
             "  0x00 (5G ProSe-l2end=0, 5G ProSe-l3U2U relay=0, 5G ProSe-l2U2U relay=0, "
             "RSLPS=0, SBNS=0, UN-PER=0, A2XNPC5=0, A2XEPC5=0)\n"
             "  0x00 (A2X-Uu=0, SLVI=0, TempNS=0, SUPL=0, LCS-UPP=0, PNS=0, RSLP=0, 5G "
             "ProSe-l3end=0)\n"
             "  0x0a (NSUC=1, RSLPL=0, NVL-SATNR=1, MCSIU=0)\n"
             "  0xff\n"},
            {nas_print_5gs_network_feature_support,
             "5GS network feature support",
             {0x5B, 0x8C},
             0,
             "5GS network feature support:\n"
             "  0x5b (MPSI=0, IWK N26=1, EMF=supported in NR connected to 5GCN only, "
             "EMC=supported in E-UTRA connected to 5GCN only, IMS-VoPS-N3GPP=1, "
             "IMS-VoPS-3GPP=1)\n"
             "  0x8c (5G-UP CIoT=1, 5G-IPHC-CP CIoT=0, N3 data=0, 5G-CP CIoT=0, "
             "RestrictEC=reserved, MCSI=0, EMCN3=0)\n"},
            {nas_print_n1_ue_network_capability,
             "N1 UE network capability",
             {0x4A},
             0,
             "N1 UE network capability:\n"
             "  0x4a (5G-EHC-CP CIoT=1 5GS-PNB-CIoT=no additional information, 5G-UP CIoT=1, "
             "5G-HC-CP CIoT=0, N3 data=1, 5G-CP CIoT=0)\n"},
            {nas_print_5gsm_capability,
             "5GSM capability",
             {0xA9, 0x5B},
             0,
             "5GSM capability:\n  0xa9 (TPMIC=1, ATSSS-ST=5, EPT-S1=0, MH6-PDU=0, RqoS=1)\n"
             "  0x5b (MPQUIC-UDP=1, MPTCP=0, ATSSS-LL=3, SDNAEPC=1, APMQF=1)\n"},
            {nas_print_5gsm_network_feature_support,
             "5GSM network feature support",
             {0x02},
             0,
             "5GSM network feature support:\n  0x02 (NAPS=1, EPT-S1=0)\n"},
            {nas_print_eps_network_feature_support,
             "EPS network feature support",
             {0xD9, 0x00, 0x21},
             0,
             "EPS network feature support:\n"
             "  0xd9 (CP CIoT=1, ERw/oPDN=1, ESRPS=0, CS-LCS=3, EPC-LCS=0, EMC BS=0, "
             "IMS VoPS=1)\n"
             "  0x00 (15 bearers=0, IWK N26=0, RestrictDCNR=0, RestrictEC=0, ePCO=0, "
             "HC-CP CIoT=0, S1-U data=0, UP CIoT=0)\n"
             "  0x21 (EDC=1, PTCC=0, PR=0, RPR=0, PIV=0, NCR=1)\n"},
            {nas_print_ue_network_capability,
             "UE network capability",
             {0xF0, 0x70},
             0,
             "UE network capability:\n"
             "  0xf0 (EEA0=1, 128-EEA1=1, 128-EEA2=1, 128-EEA3=1, EEA4=0, EEA5=0, EEA6=0, "
             "EEA7=0)\n"
             "  0x70 (EIA0=0, 128-EIA1=1, 128-EIA2=1, 128-EIA3=1, EIA4=0, EIA5=0, EIA6=0, "
             "EPS-UPIP=0)\n"},
            {nas_print_eps_ue_security_capability,
             "Replayed UE security capabilities",
             {0x00, 0x00, 0x00, 0x80, 0x40},
             0,
             "Replayed UE security capabilities:\n"
             "  0x00 (EEA0=0, 128-EEA1=0, 128-EEA2=0, 128-EEA3=0, EEA4=0, EEA5=0, EEA6=0, "
             "EEA7=0)\n"
             "  0x00 (EIA0=0, 128-EIA1=0, 128-EIA2=0, 128-EIA3=0, EIA4=0, EIA5=0, EIA6=0, "
             "EPS-UPIP=0)\n"
             "  0x00 (UEA0=0, UEA1=0, UEA2=0, UEA3=0, UEA4=0, UEA5=0, UEA6=0, UEA7=0)\n"
             "  0x80 (Spare=1, UIA1=0, UIA2=0, UIA3=0, UIA4=0, UIA5=0, UIA6=0, UIA7=0)\n"
             "  0x40 (Spare=0, GEA1=1, GEA2=0, GEA3=0, GEA4=0, GEA5=0, GEA6=0, GEA7=0)\n"},
            {nas_print_5g_ue_security_capability,
             "UE security capability",
             {0x80, 0x20, 0x00, 0x01},
             0,
             "UE security capability:\n"
             "  0x80 (5G-EA0=1, 128-5G-EA1=0, 128-5G-EA2=0, 128-5G-EA3=0, 5G-EA4=0, 5G-EA5=0, "
             "5G-EA6=0, 5G-EA7=0)\n"
             "  0x20 (5G-IA0=0, 128-5G-IA1=0, 128-5G-IA2=1, 128-5G-IA3=0, 5G-IA4=0, 5G-IA5=0, "
             "5G-IA6=0, 5G-IA7=0)\n"
             "  0x00 (EEA0=0, 128-EEA1=0, 128-EEA2=0, 128-EEA3=0, EEA4=0, EEA5=0, EEA6=0, "
             "EEA7=0)\n"
             "  0x01 (EIA0=0, 128-EIA1=0, 128-EIA2=0, 128-EIA3=0, EIA4=0, EIA5=0, EIA6=0, "
             "EIA7=1)\n"},
            {nas_print_ue_additional_security_capability,
             "UE additional security capability",
             {0x00, 0x01, 0x00, 0x80},
             0,
             "UE additional security capability:\n"
             "  0x00 (5G-EA0=0, 128-5G-EA1=0, 128-5G-EA2=0, 128-5G-EA3=0, 5G-EA4=0, 5G-EA5=0, "
             "5G-EA6=0, 5G-EA7=0)\n"
             "  0x01 (5G-EA8=0, 5G-EA9=0, 5G-EA10=0, 5G-EA11=0, 5G-EA12=0, 5G-EA13=0, "
             "5G-EA14=0, 5G-EA15=1)\n"
             "  0x00 (5G-IA0=0, 128-5G-IA1=0, 128-5G-IA2=0, 128-5G-IA3=0, 5G-IA4=0, 5G-IA5=0, "
             "5G-IA6=0, 5G-IA7=0)\n"
             "  0x80 (5G-IA8=1, 5G-IA9=0, 5G-IA10=0, 5G-IA11=0, 5G-IA12=0, 5G-IA13=0, "
             "5G-IA14=0, 5G-IA15=0)\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text)
                << to_hex(c.value.data(), c.value.size());
}

} // namespace
