// The handover containers: the HandoverPreparationInformation a connected
// UE's source builds (carrier above 65535 with its v9e0 value, release
// level, re-establishment data whose shortMAC-I is recomputed here with
// python's hmac and OpenSSL's AES-CMAC, TS 36.331 5.3.7.4 / TS 33.401 B.2.3),
// its reading at the target (key by kind of handover, TS 33.401 A.5;
// algorithm choice and its refusal, missing AS-Context, decoding errors),
// and a HandoverCommand of the wrong kind dropped at the source. tshark's
// lte_rrc reads the container.
#include "rrc_ho_cells.h"
#include "rrc_ue_harness.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/band.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "l2/crypto_kdf.h"
#include "libcutils/alloc.h"

#include <functional>
#include <string>
#include <vector>

using namespace rrc_test;
using namespace ho_test;

namespace
{

// Serves as the source UE's K_eNB and also as the key handed to the target's decoder, so a target
// that derives nothing ends up with exactly these bytes.
const Bytes kKenb = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                     0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                     0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// Cell 0 is the source and cell 1 the target. Tests mostly run the same chain: secure_ue() makes
// the source UE, prep() lets it build the container, target() makes the context in cell 1, and
// decode() feeds the container to it. Contexts are left to free_all_ues(), which TearDown calls in
// any case.
struct HoPrep : RrcUeHarness {
    CellSibs sibs[2];

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        handover_timers_default(&enb->ho_timers);
        // Cell 0 gets downlink EARFCN 3350 and root 100, cell 1 gets 3100 and 101. The key
        // derivation tests rely on the 3100.
        for (int i = 0; i < 2; i++) {
            band7(cells[i], 3350 - 250 * i);
            sibs[i].install(cells[i], 100 + i);
            // A failed assertion inside install() only returns from install(), so SetUp has to
            // stop by itself.
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    void TearDown() override
    {
        // The order matters: UEs go while their cells still have their system information, then
        // remove() writes to the cells, and only then does the base class tear down.
        free_all_ues();
        for (CellSibs &s : sibs)
            s.remove();
        RrcUeHarness::TearDown();
    }

    /// A connected UE of cell 0 with AS security (EEA2/EIA2 under kKenb,
    /// capabilities EEA1-3 and EIA1-2) of access-stratum release @p rel.
    LteUeCtx *secure_ue(int rel = 0)
    {
        LteUeCtx *ue = connected_ue();
        // Counted from Release 8, so 0 is Release 8 and 1 is Release 9.
        ue->c.eutra_caps.as_release = (int8_t)rel;
        ue->ue_category = 4;
        ue->cipher_algo = 2;
        ue->integ_algo = 2;
        // The key has to be in place before the two rbs_set_security calls below, which read it
        // from here.
        memcpy(ue->k_enb, kKenb.data(), 32);
        ue->security_active = 1;
        ue->sec_caps_present = 1;
        // The bitmaps start with algorithm 1 at the top bit: 0xE000 has three bits set for EEA1 to
        // EEA3, 0xC000 two for EIA1 and EIA2. The null algorithms have no bit here.
        ue->sec_caps_eea = 0xE000;
        ue->sec_caps_eia = 0xC000;
        // Both ends get the same algorithms and key: the base station's bearers here, and the
        // test's own UE side in ue_rbs on the next line. Otherwise the two would not understand
        // each other's PDUs.
        rbs_set_security(&ue->c.rbs, 2, 2, ue->k_enb);
        rbs_set_security(&ue_rbs, 2, 2, ue->k_enb);
        return ue;
    }

    // Returns the container that set_as_config builds for a handover to the cell with the given
    // identity. The identity is an input of shortMAC-I, so it must be the target's. A failed build
    // is recorded as a non-fatal failure and gives empty bytes.
    Bytes prep(LteUeCtx *ue, uint32_t target_cell_id)
    {
        uint8_t *b = nullptr;
        const int n = set_as_config(ue, &b, target_cell_id);
        EXPECT_GT(n, 0);
        // Copied out, because the buffer belongs to the caller of set_as_config and is released
        // with tvk_free just below.
        Bytes out = n > 0 ? Bytes(b, b + n) : Bytes();
        tvk_free(b);
        return out;
    }

    /// A target context in cell 1 for a handover of kind @p type with
    /// @p src's security capabilities.
    LteUeCtx *target(int type, const LteUeCtx *src)
    {
        LteUeCtx *n = ue_alloc(cells[1], -1);
        EXPECT_NE(n, nullptr);
        // The kind has to be set before decoding, since it decides whether the key is used as
        // given or K_eNB* is derived from it.
        n->ho_type = (uint8_t)type;
        n->ho_state = HO_TARGET_WAITING;
        // The decoder chooses the algorithms from these capabilities. With both bitmaps at zero
        // only EEA0 and EIA0 remain, which TargetRefusals makes use of.
        n->sec_caps_present = src->sec_caps_present;
        n->sec_caps_eea = src->sec_caps_eea;
        n->sec_caps_eia = src->sec_caps_eia;
        return n;
    }

    // Hands back the decoder's result: 0 when accepted, -1 for a container that cannot be read or
    // used, -2 when no permitted algorithm is left. The decoded value is dropped here, so tests
    // that go on to build a command call the decoder directly and keep it.
    int decode(LteUeCtx *n, const Bytes &b, const Bytes &key, int ncc = 0)
    {
        LteRrc_HandoverPreparationInformation *v = nullptr;
        const int r = enb_decode_handover_preparation_information(n, b.data(), (int)b.size(), &v,
                                                                  key.data(), ncc);
        // Depends on v and not on r, so a value handed out together with an error would be
        // released too.
        if (v)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
        return r;
    }
};

} // namespace

TEST_F(HoPrep, AsConfigCarrierAndRelease)
{
    // EARFCN in 16 bits, and above 65535 (band 66) for a Release 9 UE.
    struct Case {
        int earfcn, rel;
        // A null v9e0 means that the field must be missing from the container, not merely that it
        // goes unchecked.
        const char *freq, *v9e0, *release;
    } cases[] = {
            // A Release 8 UE's dedicated configuration has a Release 9 field.
            {3350, 0, "sourceDl-CarrierFreq 3350", nullptr, "ue-ConfigRelease-r9 rel9"},
            {3350, 1, "sourceDl-CarrierFreq 3350", nullptr, "ue-ConfigRelease-r9 rel9"},
            {66536, 1, "sourceDl-CarrierFreq 65535", "sourceDl-CarrierFreq-v9e0 66536",
             "ue-ConfigRelease-r9 rel9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.earfcn);
        // Changed before the container is built, because the source carrier is taken from the cell
        // at that moment.
        cells[0]->cell_common.dl_earfcn = c.earfcn;
        LteUeCtx *ue = secure_ue(c.rel);
        const Bytes b = prep(ue, cells[1]->cell_common.cell_identity);
        const std::string t = flat(decode_text(asn1_type_lte_rrc_HandoverPreparationInformation, b));
        ASSERT_FALSE(t.empty());
        EXPECT_NE(t.find(c.freq), std::string::npos) << t;
        // Comparing the two truth values covers presence and absence in one check. The 16-bit
        // field cannot hold 66536, so it carries 65535 and the v9e0 field has the real number. For
        // 3350 the extra field must not appear.
        EXPECT_EQ(c.v9e0 != nullptr, t.find("sourceDl-CarrierFreq-v9e0") != std::string::npos) << t;
        if (c.v9e0) {
            EXPECT_NE(t.find(c.v9e0), std::string::npos) << t;
        }
        EXPECT_EQ(c.release != nullptr, t.find("ue-ConfigRelease-r9") != std::string::npos) << t;
        if (c.release) {
            EXPECT_NE(t.find(c.release), std::string::npos) << t;
        }
        char id[48];
        // The C-RNTI is a 16-bit string, so its text form is always four hex digits, with leading
        // zeros kept.
        snprintf(id, sizeof id, "sourceUE-Identity '%04X'H", ue->c.rnti);
        EXPECT_NE(t.find(id), std::string::npos) << t;
        EXPECT_NE(t.find("sourcePhysCellId 1"), std::string::npos) << t;
        EXPECT_NE(t.find("srb-ToAddModList { { srb-Identity 1"), std::string::npos) << t;
        EXPECT_NE(t.find("cipheringAlgorithm eea2, integrityProtAlgorithm eia2"),
                  std::string::npos)
                << t;
        // The target reads back the source carrier.
        LteUeCtx *n = target(HO_TYPE_INTRA, ue);
        ASSERT_EQ(decode(n, b, kKenb), 0);
        // For the third case this shows that the target prefers the v9e0 value, as 65535 would be
        // the result of reading the old field alone.
        EXPECT_EQ(n->ho_src_dl_earfcn, (uint32_t)c.earfcn);
        EXPECT_EQ(n->ho_full_config, 0) << "a known release keeps delta signalling";
        // The next round starts with a new source UE and no leftover target context.
        free_all_ues();
    }
}

// The capability containers the UE sent travel in the container as they
// are; the target takes them over and reads its E-UTRA capabilities.
TEST_F(HoPrep, CapabilityContainersReachTheTarget)
{
    LteUeCtx *ue = secure_ue(1);
    // Category 3 differs from the 4 that secure_ue() gives the source UE, so the 3 found at the
    // target at the end comes from this container.
    const Bytes cap = encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel9, ue-Category 3, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, "
            "interRAT-Parameters { } }");
    ASSERT_FALSE(cap.empty());
    // The UTRA container is a single zero byte. It only has to come through unchanged next to the
    // E-UTRA one.
    const Bytes ci = encode_text(asn1_type_lte_rrc_UECapabilityInformation,
                                 "{ rrc-TransactionIdentifier 0, criticalExtensions c1: "
                                 "ueCapabilityInformation-r8: { ue-CapabilityRAT-ContainerList { "
                                 "{ rat-Type eutra, ueCapabilityRAT-Container '" +
                                         hex(cap) +
                                         "'H }, { rat-Type utra, ueCapabilityRAT-Container "
                                         "'00'H } } } }");
    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_UECapabilityInformation, ci.data(), ci.size(),
                               nullptr),
              0);
    // The context may already hold a capability message. It is released before the pointer is
    // overwritten, and the context then owns the new value, which is why v is not freed in this
    // test.
    if (ue->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, ue->cap_info);
    ue->cap_info = v;
    const Bytes b = prep(ue, cells[1]->cell_common.cell_identity);
    const std::string t = flat(decode_text(asn1_type_lte_rrc_HandoverPreparationInformation, b));
    // Built from the hex of the encoded capability, so a container that was decoded and encoded
    // again with other bytes would not match.
    const std::string want = "ue-RadioAccessCapabilityInfo { { rat-Type eutra, "
                             "ueCapabilityRAT-Container '" +
                             hex(cap) +
                             "'H }, { rat-Type utra, ueCapabilityRAT-Container '00'H } }";
    EXPECT_NE(t.find(want), std::string::npos) << t;
    LteUeCtx *n = target(HO_TYPE_S1, ue);
    ASSERT_EQ(decode(n, b, kKenb), 0);
    EXPECT_EQ(n->cap_complete, 1);
    // One bit for each RAT type, at the position of its enumeration value: 1 << 0 for eutra and 1
    // << 1 for utra give 3.
    EXPECT_EQ(n->cap_rat_mask, 0x3) << "eutra (0) and utra (1)";
    EXPECT_EQ(n->c.eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_CATEGORY], 3);
}

// Takes shortMAC-I out of the container and computes it a second time with independent tools, then
// has tshark dissect the same bytes. Each half depends on its tool being installed.
TEST_F(HoPrep, ShortMacIAndTshark)
{
    LteUeCtx *ue = secure_ue();
    const uint32_t cell_id = cells[1]->cell_common.cell_identity;
    const Bytes b = prep(ue, cell_id);
    auto *v = static_cast<LteRrc_HandoverPreparationInformation *>(nullptr);
    void *d = nullptr;
    ASSERT_GE(asn1_uper_decode(&d, asn1_type_lte_rrc_HandoverPreparationInformation, b.data(),
                               b.size(), nullptr),
              0);
    v = static_cast<LteRrc_HandoverPreparationInformation *>(d);
    const auto &ri = v->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Context
                             .reestablishmentInfo;
    // The length of a bit string counts bits, so 16 here means the two bytes read next.
    ASSERT_EQ(ri.targetCellShortMAC_I.len, 16u);
    // Copied into a plain integer before the free below, because ri refers into the decoded value.
    const uint16_t mac = (uint16_t)(ri.targetCellShortMAC_I.buf[0] << 8 |
                                    ri.targetCellShortMAC_I.buf[1]);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
    if (have_python()) {
        // VarShortMAC-Input {cellIdentity, physCellId, c-RNTI} in UPER:
        // 28 + 9 + 16 bits, padded; COUNT, BEARER and DIRECTION all ones.
        uint64_t bits = (uint64_t)cell_id << 25 | (uint64_t)1 << 16 | (uint16_t)ue->c.rnti;
        // The 53 bits move up by 11 to the top of the word, so that the bytes can be taken from
        // the left as UPER writes them.
        bits <<= 64 - 53;
        Bytes in;
        // Seven bytes are 56 bits: the 53 of the structure and three zero bits of padding.
        for (int i = 0; i < 7; i++)
            in.push_back((uint8_t)(bits >> (56 - 8 * i)));
        // The KDF is called with function code 0x15, the algorithm type 4 for RRC integrity and
        // the algorithm identity 2.
        const Bytes k = py_kdf(kKenb, 0x15, {{0x04}, {0x02}}); // K_RRCint, EIA2
        ASSERT_EQ(k.size(), 32u);
        // The 128-bit algorithm takes the last 16 of the 32 key bytes. The bearer is 31 as five
        // one bits and the direction is 1. Of the 32-bit MAC only the low 16 bits are shortMAC-I,
        // hence the cast in the comparison.
        const uint32_t full = eia2(Bytes(k.begin() + 16, k.end()), 0xFFFFFFFF, 31, 1, in);
        EXPECT_EQ(mac, (uint16_t)full);
    }

    // tshark's lte_rrc reads the container without a malformed mark.
    if (run("command -v tshark").empty())
        GTEST_SKIP() << "tshark is not installed";
    // The process number keeps test processes that run at the same time from writing the same
    // file.
    const std::string path = testing::TempDir() + "hpi_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Both helpers write in the byte order of the host. A pcap reader finds that order out from
    // the magic number.
    auto w32 = [&](uint32_t x) { fwrite(&x, 4, 1, f); };
    auto w16 = [&](uint16_t x) { fwrite(&x, 2, 1, f); };
    // The pcap file header: magic, version 2.4, two zero words, the largest packet length and the
    // link type. Link type 252 is Wireshark's exported PDU, where the frame itself names the
    // dissector to use.
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252);
    const std::string proto = "lte_rrc.handover_prep_info";
    // The frame opens with tag 12, the dissector name, and its two-byte big-endian length. After
    // the name comes the all-zero end tag, and the container follows directly.
    Bytes fr = {0, 12, 0, (uint8_t)proto.size()};
    fr.insert(fr.end(), proto.begin(), proto.end());
    fr.insert(fr.end(), {0, 0, 0, 0});
    fr.insert(fr.end(), b.begin(), b.end());
    // The packet header: a time stamp of one second and zero microseconds, then the captured and
    // the original length, which are equal as nothing is cut off.
    w32(1);
    w32(0);
    w32((uint32_t)fr.size());
    w32((uint32_t)fr.size());
    fwrite(fr.data(), 1, fr.size(), f);
    fclose(f);
    const std::string out = run("tshark -r " + path +
                                " -T fields -e lte-rrc.sourcePhysCellId -e _ws.malformed "
                                "-E separator='|' 2>/dev/null");
    unlink(path.c_str());
    // The expected row is the source's physical cell identity 1, the separator, and an empty
    // malformed column.
    EXPECT_EQ(out, "1|") << "tshark: " << out;
}

// Looks at one intra-eNB decode in detail, then runs the same container through the five kinds of
// handover and compares only the key.
TEST_F(HoPrep, TargetKeyByKindOfHandover)
{
    LteUeCtx *ue = secure_ue();
    const Bytes b = prep(ue, cells[1]->cell_common.cell_identity);
    // Intra-eNB: K_eNB* from K_eNB, target PCI 2 and DL EARFCN 3100.
    LteUeCtx *n = target(HO_TYPE_INTRA, ue);
    // The chaining count is given by the caller and not read from the container. It must show up
    // in ho_ncc as it is.
    ASSERT_EQ(decode(n, b, kKenb, 3), 0);
    EXPECT_EQ(n->ho_ncc, 3);
    EXPECT_EQ(n->cipher_algo, 2);
    EXPECT_EQ(n->integ_algo, 2);
    // The re-establishment record describes the source: its physical cell identity, the C-RNTI
    // used there and the key as it was before derivation. A UE that fails the handover identifies
    // itself with these.
    EXPECT_EQ(n->ho_reest.pci, 1);
    EXPECT_EQ(n->ho_reest.crnti, (uint16_t)ue->c.rnti);
    EXPECT_EQ(Bytes(n->ho_reest.key, n->ho_reest.key + 32), kKenb);
    if (have_python()) {
        // Both KDF parameters are two-byte big-endian values; 0x0C1C is 12 * 256 + 28 = 3100.
        const Bytes k = py_kdf(kKenb, 0x13, {{0x00, 0x02}, {0x0C, 0x1C}}); // PCI 2, EARFCN 3100
        EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), k);
    }
    uint8_t kstar[32];
    // Checks the decoder against the base station's own derivation, so there is a comparison
    // without python too. The result is also the expected key for the table below.
    derive_kenb_star(kstar, kKenb.data(), 2, 3100);
    EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), Bytes(kstar, kstar + 32));
    // Intra-eNB, S1 and NG derive K_eNB* from the key given (the source's
    // K_eNB, or the next hop of the core); over X2 and Xn the received key
    // is K_eNB* already.
    struct Case {
        int type;
        bool derive;
    } cases[] = {{HO_TYPE_INTRA, true},
                 {HO_TYPE_S1, true},
                 {HO_TYPE_NG, true},
                 {HO_TYPE_X2, false},
                 {HO_TYPE_XN, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // A new context for each kind, so that a key left by an earlier decode cannot make a case
        // pass.
        LteUeCtx *x = target(c.type, ue);
        ASSERT_EQ(decode(x, b, kKenb), 0);
        EXPECT_EQ(Bytes(x->k_enb, x->k_enb + 32), c.derive ? Bytes(kstar, kstar + 32) : kKenb);
    }
}

// One target context goes through all the steps, so capabilities and cell settings changed in one
// step still hold in the following ones.
TEST_F(HoPrep, TargetRefusals)
{
    LteUeCtx *ue = secure_ue();
    const Bytes b = prep(ue, cells[1]->cell_common.cell_identity);
    capture_log();

    // Not a container at all.
    LteUeCtx *n = target(HO_TYPE_INTRA, ue);
    // A single byte that does not decode as the container.
    EXPECT_EQ(decode(n, Bytes{0x0f}, kKenb), -1);
    EXPECT_EQ(logged("HandoverPreparationInformation: ASN1 decode error"), 1);
    // A container of a later critical extension.
    EXPECT_EQ(decode(n,
                     encode_text(asn1_type_lte_rrc_HandoverPreparationInformation,
                                 "{ criticalExtensions criticalExtensionsFuture: { } }"),
                     kKenb),
              -1);
    // This one is valid ASN.1 and is refused only afterwards for its content, hence another log
    // line with the same result of -1.
    EXPECT_EQ(logged("HandoverPreparationInformation: invalid content"), 1);
    // The two refusals above have each been counted once.
    EXPECT_EQ(counter(CEV_HANDOVER_PREPARATION_ERRORS, 1), 2u);

    // A UE with EEA0/EIA0 only, and a cell that forbids them.
    n->sec_caps_eea = 0;
    n->sec_caps_eia = 0;
    // The container is the good one from above. The refusal comes from the algorithm choice alone,
    // and its result of -2 tells it apart from a bad container.
    EXPECT_EQ(decode(n, b, kKenb), -2);
    EXPECT_EQ(logged("EEA0 or EIA0 usage forbidden"), 1);
    // Both permissions are needed, one for ciphering and one for integrity. They stay on for the
    // rest of the test, where the context still has no other algorithms to offer.
    cells[1]->cell_common.cipher_algo_null_allowed = 1;
    cells[1]->cell_common.integ_algo_null_allowed = 1;
    EXPECT_EQ(decode(n, b, kKenb), 0);
    EXPECT_EQ(n->cipher_algo, 0);
    EXPECT_EQ(n->integ_algo, 0);

    // Without AS-Context no re-establishment at the target.
    void *d = nullptr;
    ASSERT_GE(asn1_uper_decode(&d, asn1_type_lte_rrc_HandoverPreparationInformation, b.data(),
                               b.size(), nullptr),
              0);
    auto *v = static_cast<LteRrc_HandoverPreparationInformation *>(d);
    auto &r8 = v->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
    // The context is embedded in the message, so only its contents are freed. Clearing it
    // afterwards keeps the later free of the whole message from releasing the same pointers again,
    // and the presence flag makes the encoder leave the field out.
    asn1_free_contents(asn1_type_lte_rrc_AS_Context, &r8.as_Context);
    memset(&r8.as_Context, 0, sizeof(r8.as_Context));
    r8.as_Context_present = 0;
    uint8_t *e = nullptr;
    const int64_t len = asn1_uper_encode2(&e, asn1_type_lte_rrc_HandoverPreparationInformation, v,
                                          nullptr);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
    ASSERT_GT(len, 0);
    // Copied before the encoder's buffer is released. The length is in bytes.
    const Bytes no_ctx(e, e + len);
    asn1_free(e);
    EXPECT_EQ(decode(n, no_ctx, kKenb), 0);
    EXPECT_EQ(logged("as-Context/reestablishmentInfo info not present, no reestablishment "
                     "possible"),
              1);
    // The same context has already decoded the complete container, so the zeros also show that no
    // re-establishment data of an earlier decode stays behind.
    EXPECT_EQ(n->ho_reest.short_mac_i, 0);
    EXPECT_EQ(n->ho_reest.crnti, 0);
}

// The source receives a command that decodes but is of a later critical extension, and must give
// up the handover without sending anything.
TEST_F(HoPrep, WrongCommandDroppedAndCancelled)
{
    LteUeCtx *ue = secure_ue();
    // The source's handover state is written by hand here, as no preparation has run in this test.
    ue->ho_state = HO_SOURCE_ONGOING;
    ue->ho_type = HO_TYPE_INTRA;
    ue->ho_phase = HO_PHASE_PREPARATION;
    ue->ho_other_cell = &cells[1]->cell_common;
    // No context was created in cell 1, so this RNTI belongs to no UE there. That leads to the log
    // line expected below.
    ue->ho_other_rnti = 0x4321;
    capture_log();
    const Bytes cmd = encode_text(asn1_type_lte_rrc_HandoverCommand,
                                  "{ criticalExtensions criticalExtensionsFuture: { } }");
    // Storing the command succeeds whatever it contains. It is examined only when the timer fires,
    // so the counters are read after the wheel has advanced.
    ASSERT_EQ(ue_set_pending_ho_command(ue, cmd.data(), (int)cmd.size()), 0);
    advance(1); // sent from the timer wheel
    EXPECT_EQ(counter(CEV_HANDOVER_COMMAND), 1u);
    // The same command counts as received and as dropped, and the source also counts a cancelled
    // handover.
    EXPECT_EQ(counter(CEV_HANDOVER_COMMAND_DROPS), 1u);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_CANCEL), 1u);
    EXPECT_EQ(ue->ho_state, HO_NONE);
    // The stored command must be gone together with the state.
    EXPECT_EQ(ue->ho_cmd, nullptr);
    EXPECT_EQ(logged("Cannot find new UE for intra eNB handover"), 1);
    EXPECT_TRUE(ue_read_dcch(ue).empty()) << "nothing reached the UE";
}

namespace
{

// The RRCConnectionReconfiguration inside a HandoverCommand, as text and
// as its DL-DCCH bytes ("" when it does not decode).
std::string
command_message(const Bytes &cmd, Bytes *dcch)
{
    void *v = nullptr;
    // On failure the text is empty and the caller's dcch keeps its old contents.
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, cmd.data(), cmd.size(), nullptr) <
        0)
        return "";
    auto *hc = static_cast<LteRrc_HandoverCommand *>(v);
    // Refers into the decoded command, so the bytes are copied to dcch before the value is freed.
    const ASN1OctetString &o =
            hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
    *dcch = Bytes(o.buf, o.buf + o.len);
    asn1_free_value(asn1_type_lte_rrc_HandoverCommand, v);
    return flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, *dcch));
}

} // namespace

// The command's mobilityControlInfo and configuration by target carrier,
// bandwidth, contention-free access, full configuration and the source's
// SCells (four in the Release 10 list, the fifth in the Release 13 one).
TEST_F(HoPrep, CommandContents)
{
    // The strings are looked up in the flattened text of the message: those in present must occur
    // and those in absent must not. A null function means that the case needs no such step.
    struct Case {
        const char *name;
        // Runs before the source builds its container, so changes to the source UE reach the
        // target through it.
        std::function<void(HoPrep &, LteUeCtx *src)> setup;
        // Runs between the target's decode and the building of the command, which is the place to
        // override what the decoder decided.
        std::function<void(LteUeCtx *tgt)> before_command;
        std::vector<std::string> present, absent;
    } cases[] = {
            {"other carrier",
             nullptr,
             nullptr,
             {"targetPhysCellId 2, carrierFreq { dl-CarrierFreq 3100 }, t304 ms500",
              "securityConfigHO { handoverType intraLTE: { keyChangeIndicator FALSE, "
              "nextHopChainingCount 0 } }",
              "measConfig {"},
             {"carrierBandwidth", "fullConfig-r9", "rach-ConfigDedicated", "carrierFreq-v9e0",
              "sCellToReleaseList"}},
            {"contention-free access",
             [](HoPrep &t, LteUeCtx *) { t.cells[1]->meas.ho_cfra = 1; },
             nullptr,
             {"rach-ConfigDedicated { ra-PreambleIndex 52, ra-PRACH-MaskIndex 0 }"},
             {}},
            {"EARFCN above 65535, other bandwidth",
             [](HoPrep &t, LteUeCtx *) {
                 CellCommon *cc = &t.cells[1]->cell_common;
                 cc->band = 66;
                 cc->dl_earfcn = 66536;
                 // The uplink follows from the downlink by the regular spacing of the band, so the
                 // command has no uplink carrier to signal.
                 cc->ul_earfcn = lte_earfcn_dl_to_ul(66536, 66);
                 // Both directions get 50 resource blocks instead of 25. As they are equal, only
                 // the downlink bandwidth is expected in the command.
                 t.cells[1]->dl_mod_cfg.n_rb_dl = 50;
                 t.cells[1]->ul_demod_cfg.n_rb_ul = 50;
             },
             nullptr,
             {"carrierFreq { dl-CarrierFreq 65535 }", "carrierBandwidth { dl-Bandwidth n50 }",
              "carrierFreq-v9e0 { dl-CarrierFreq-v9e0 66536 }"},
             {"ul-CarrierFreq-v9e0", "ul-Bandwidth"}},
            {"full configuration",
             nullptr,
             [](LteUeCtx *tgt) { tgt->ho_full_config = 1; },
             {"srb-ToAddModList { { srb-Identity 1", "fullConfig-r9 true",
              "securityAlgorithmConfig { cipheringAlgorithm eea2, integrityProtAlgorithm eia2 }"},
             {}},
            {"five SCells",
             [](HoPrep &t, LteUeCtx *src) {
                 // These antenna settings are not put back at the end of the round. The case is
                 // the last in the table, and one added after it would run with them.
                 t.cells[1]->dl_mod_cfg.n_antenna_pbch = 1;
                 t.cells[1]->csi.n_antenna_dl = 1;
                 // All five SCells are on cell 1 and differ only in their index. Indices 1 to 4
                 // fit the Release 10 lists, and 5 needs the Release 13 extension, both in the
                 // container and in the release lists of the command.
                 for (int i = 1; i <= 5; i++)
                     ASSERT_NE(ue_scell_new(src, t.cells[1], i), nullptr);
             },
             nullptr,
             {"sCellToReleaseList-r10 { 1, 2, 3, 4 }", "sCellToReleaseListExt-r13 { 5 }"},
             {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        LteUeCtx *src = secure_ue(1);
        if (c.setup)
            c.setup(*this, src);
        // An assertion that fails inside a setup function only leaves that function, so the
        // failure is picked up here.
        ASSERT_FALSE(HasFatalFailure());
        const Bytes b = prep(src, cells[1]->cell_common.cell_identity);
        if (std::string(c.name) == "five SCells") {
            const std::string t =
                    flat(decode_text(asn1_type_lte_rrc_HandoverPreparationInformation, b));
            // The index searches start at this position, so that they cannot match text in front
            // of the list.
            const size_t r10 = t.find("sourceSCellConfigList-r10 {");
            ASSERT_NE(r10, std::string::npos) << t;
            for (int i = 1; i <= 4; i++)
                EXPECT_NE(t.find("sCellIndex-r10 " + std::to_string(i), r10), std::string::npos)
                        << t;
            EXPECT_NE(t.find("sourceSCellConfigList-r13 { { sCellIndex-r13 5"), std::string::npos)
                    << t;
        }
        LteUeCtx *tgt = target(HO_TYPE_INTRA, src);
        LteRrc_HandoverPreparationInformation *v = nullptr;
        // Called directly instead of through decode(), because build_handover_command needs the
        // decoded container, which holds the source configuration.
        ASSERT_EQ(enb_decode_handover_preparation_information(tgt, b.data(), (int)b.size(), &v,
                                                              kKenb.data(), 0),
                  0);
        if (c.before_command)
            c.before_command(tgt);
        uint8_t *out = nullptr;
        const int n = build_handover_command(tgt, &out, v, 0, 0, nullptr, 0);
        // The container is needed until the command is built and is released before the assertion,
        // so a failed build does not leave it behind.
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
        ASSERT_GT(n, 0);
        const Bytes cmd(out, out + n);
        tvk_free(out);
        Bytes dcch;
        const std::string t = command_message(cmd, &dcch);
        ASSERT_FALSE(t.empty());
        for (const std::string &p : c.present)
            EXPECT_NE(t.find(p), std::string::npos) << p << " in " << t;
        for (const std::string &a : c.absent)
            EXPECT_EQ(t.find(a), std::string::npos) << a << " in " << t;
        // The message takes the first transaction slot and stays there, marked with the handover
        // as its reason.
        EXPECT_EQ(tgt->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
        EXPECT_EQ(tgt->c.rrc_trans[0].reason, RRC_RECONF_HANDOVER);
        // tshark's lte_rrc reads the message without a malformed mark.
        const auto rows = tshark({dcch}, {RRC_HOOK_DL_DCCH},
                                 {"lte-rrc.targetPhysCellId", "_ws.malformed"});
        // Without rows from tshark there is nothing to compare. Otherwise the row is the target's
        // physical cell identity 2 and an empty malformed column.
        if (!rows.empty()) {
            EXPECT_EQ(rows[0], "2|") << t;
        }
        free_all_ues();
        // Puts cell 1 back to contention-based access, its band 7 carrier and 25 resource blocks,
        // because the cells outlive the round and the next case expects the defaults.
        cells[1]->meas.ho_cfra = 0;
        band7(cells[1], 3100);
        cells[1]->dl_mod_cfg.n_rb_dl = 25;
        cells[1]->ul_demod_cfg.n_rb_ul = 25;
    }
}

// ue-ConfigRelease-r9 rel18 keeps the delta configuration; a release beyond
// it (an extension value this base station does not know, written by
// patching the PER bits of the rel18 encoding) asks for the full
// configuration.
TEST_F(HoPrep, UnknownConfigReleaseForcesFullConfiguration)
{
    LteUeCtx *ue = secure_ue(1);
    const Bytes b = prep(ue, cells[1]->cell_common.cell_identity);
    // Decodes the same container anew each time and changes nothing but the release, so two
    // results differ only in the bits of that field.
    auto with_release = [&](uint32_t rel) {
        void *v = nullptr;
        EXPECT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverPreparationInformation, b.data(),
                                   b.size(), nullptr),
                  0);
        auto *h = static_cast<LteRrc_HandoverPreparationInformation *>(v);
        auto &r8 = h->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
        EXPECT_TRUE(r8.nonCriticalExtension_present);
        r8.nonCriticalExtension.ue_ConfigRelease_r9_present = 1;
        // The number counts through the whole enumeration. Eight root values come first, so 11 is
        // extension value 3 and 12 is extension value 4.
        r8.nonCriticalExtension.ue_ConfigRelease_r9 = rel;
        uint8_t *o = nullptr;
        const int64_t n = asn1_uper_encode(&o, asn1_type_lte_rrc_HandoverPreparationInformation, h);
        Bytes out = n > 0 ? Bytes(o, o + n) : Bytes();
        asn1_free(o);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, h);
        return out;
    };
    // rel17 and rel18 are the extension values 3 and 4 (6-bit index after
    // the extension bit): the last bit where they differ is the index's
    // lowest; setting it in rel18's encoding gives index 5.
    const Bytes r17 = with_release(11), r18 = with_release(12);
    // Bit positions can only be compared if both encodings have the same length.
    ASSERT_EQ(r17.size(), r18.size());
    int last = -1;
    // In six bits, 3 is 000011 and 4 is 000100, so the last three bits differ. The loop keeps the
    // last difference it meets, which is the lowest bit of the index.
    for (size_t i = 0; i < r18.size() * 8; i++)
        if (((r17[i / 8] ^ r18[i / 8]) >> (7 - i % 8)) & 1)
            last = (int)i;
    ASSERT_GE(last, 0);
    Bytes r19 = r18;
    // Makes sure that the bit found is the zero at the end of 000100. Setting it then gives
    // 000101, which is 5.
    ASSERT_EQ((r19[(size_t)last / 8] >> (7 - last % 8)) & 1, 0);
    r19[(size_t)last / 8] = (uint8_t)(r19[(size_t)last / 8] | (0x80 >> (last % 8)));
    struct Case {
        const Bytes *hpi;
        int full;
    } cases[] = {{&r18, 0}, {&r19, 1}};
    for (const Case &c : cases) {
        LteUeCtx *n = target(HO_TYPE_S1, ue);
        // Starts from zero, so that a 1 afterwards was put there by the decoder.
        n->ho_full_config = 0;
        ASSERT_EQ(decode(n, *c.hpi, kKenb), 0);
        EXPECT_EQ(n->ho_full_config, c.full);
    }
}

// ROHC continuation: a source DRB with ROHC keeps its context in the target
// (drb-ContinueROHC-r11, bit 0 of the PDCP flags) only when the target cell
// asks for it and the UE supports it.
TEST_F(HoPrep, RohcContextContinuesWhenCellAndUeAgree)
{
    // A source DRB with header compression in the form the container carries it. Its bearer
    // identity 5 is what the E-RAB allocated further down has to match.
    const Bytes drb = encode_text(
            asn1_type_lte_rrc_DRB_ToAddMod,
            "{ eps-BearerIdentity 5, drb-Identity 1, pdcp-Config { discardTimer infinity, "
            "rlc-AM { statusReportRequired FALSE }, headerCompression rohc: { maxCID 15, "
            "profiles { profile0x0001 TRUE, profile0x0002 TRUE, profile0x0003 FALSE, "
            "profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE, "
            "profile0x0103 FALSE, profile0x0104 FALSE } } }, rlc-Config am: { ul-AM-RLC { "
            "t-PollRetransmit ms50, pollPDU p16, pollByte kB25, maxRetxThreshold t8 }, dl-AM-RLC { "
            "t-Reordering ms35, t-StatusProhibit ms0 } }, logicalChannelIdentity 3, "
            "logicalChannelConfig { ul-SpecificParameters { priority 11, prioritisedBitRate "
            "infinity, bucketSizeDuration ms100, logicalChannelGroup 3 } } }");
    ASSERT_FALSE(drb.empty());
    struct Case {
        // The cell's setting, the UE's capability and whether the context is to continue. Each of
        // the two conditions is switched off once while the other holds.
        bool cell, ue, want;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cell * 10 + k.ue);
        LteUeCtx *src = secure_ue(1);
        const Bytes b = prep(src, cells[1]->cell_common.cell_identity);
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverPreparationInformation, b.data(),
                                   b.size(), nullptr),
                  0);
        auto *h = static_cast<LteRrc_HandoverPreparationInformation *>(v);
        // A reference into the decoded message, so the DRB added through it is part of what is
        // encoded again below.
        LteRrc_RadioResourceConfigDedicated &rr =
                h->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Config
                        .sourceRadioResourceConfig;
        void *d = nullptr;
        ASSERT_GT(asn1_uper_decode(&d, asn1_type_lte_rrc_DRB_ToAddMod, drb.data(), drb.size(),
                                   nullptr),
                  0);
        auto &l = rr.drb_ToAddModList;
        // Room for one more element is made before the copy, which then fills the new last place
        // and raises the count. Growing may move the array, so no pointer to an element may be
        // held across it.
        asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(*l.elems), &l.capacity,
                         l.count + 1, 1);
        asn1_copy_value(asn1_type_lte_rrc_DRB_ToAddMod, &l.elems[l.count++], d);
        // The list is optional, and without this flag the encoder would leave it out.
        rr.drb_ToAddModList_present = 1;
        asn1_free_value(asn1_type_lte_rrc_DRB_ToAddMod, d);
        uint8_t *o = nullptr;
        const int64_t n = asn1_uper_encode(&o, asn1_type_lte_rrc_HandoverPreparationInformation, h);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, h);
        ASSERT_GT(n, 0);
        const Bytes hpi(o, o + n);
        asn1_free(o);

        // The cell's half of the condition. The UE's half is set on the target context after the
        // decode, and both are in place when the command is built.
        cells[1]->ueo.ho_continue_rohc_context = k.cell;
        LteUeCtx *tgt = target(HO_TYPE_S1, src);
        LteRrc_HandoverPreparationInformation *dv = nullptr;
        ASSERT_EQ(enb_decode_handover_preparation_information(tgt, hpi.data(), (int)hpi.size(), &dv,
                                                              kKenb.data(), 0),
                  0);
        tgt->c.eutra_caps.rohc_context_continue_r11 = k.ue;
        // Uses bearer identity 5, like the DRB in the container. The pairing shows in e->drb,
        // which is expected to be set once the command is built.
        Erab *e = enb_erab_alloc(&tgt->c, 5);
        ASSERT_NE(e, nullptr);
        e->type = CN_BEARER_MME;
        e->qci = 9;
        e->proc_state = ERAB_STATE_SETUP;
        uint8_t *out = nullptr;
        const int len = build_handover_command(tgt, &out, dv, 0, 0, nullptr, 0);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, dv);
        ASSERT_GT(len, 0);
        const Bytes cmd(out, out + len);
        tvk_free(out);
        EXPECT_NE(e->drb, nullptr) << "the DRB is taken over";
        // The decision is checked in two places: bit 0 of the target's PDCP flags here, and the
        // field in the message to the UE below. They must agree, or the two ends would treat the
        // compression context differently.
        EXPECT_EQ(tgt->ho_pdcp_flags & 1, k.want ? 1 : 0);
        Bytes dcch;
        const std::string t = command_message(cmd, &dcch);
        EXPECT_EQ(t.find("drb-ContinueROHC-r11 true") != std::string::npos, k.want) << t;
        const auto rows = tshark({dcch}, {RRC_HOOK_DL_DCCH},
                                 {"lte-rrc.drb_ContinueROHC_r11", "_ws.malformed"});
        // The field is an enumeration with the single value true, which tshark prints as its
        // number 0. An absent field leaves the column empty.
        if (!rows.empty()) {
            EXPECT_EQ(rows[0], k.want ? "0|" : "|") << t;
        }
        free_all_ues();
    }
    // The last case had already turned the UE's side off but left the cell's setting on.
    cells[1]->ueo.ho_continue_rohc_context = 0;
}

// A command that cannot be built (an E-RAB the target admitted without a
// DRB from the source; no free transaction) is refused with its log line and
// counted, its transaction freed.
TEST_F(HoPrep, UnbuildableCommandIsLoggedAndCounted)
{
    // Round 0 admits an E-RAB that has no DRB in the container. Round 1 marks every transaction
    // slot as taken, so that none is free for the reconfiguration.
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind);
        LteUeCtx *src = secure_ue(1);
        const Bytes b = prep(src, cells[1]->cell_common.cell_identity);
        LteUeCtx *tgt = target(HO_TYPE_S1, src);
        LteRrc_HandoverPreparationInformation *v = nullptr;
        ASSERT_EQ(enb_decode_handover_preparation_information(tgt, b.data(), (int)b.size(), &v,
                                                              kKenb.data(), 0),
                  0);
        if (kind == 0) {
            Erab *e = enb_erab_alloc(&tgt->c, 5);
            ASSERT_NE(e, nullptr);
            e->type = CN_BEARER_MME;
            e->proc_state = ERAB_STATE_SETUP;
        } else {
            for (UeRrcTransaction &t : tgt->c.rrc_trans)
                t.kind = RRC_TRANS_RECONFIGURATION;
        }
        // The counter belongs to the cell and carries over from round to round, so its growth is
        // checked and not its value.
        const int64_t errors =
                cevent_get(&cells[1]->cell_common.counters, CEV_HANDOVER_PREPARATION_ERRORS);
        capture_log();
        uint8_t *out = nullptr;
        // The output pointer must still be null after a failure, so a caller has no buffer to
        // release.
        EXPECT_EQ(build_handover_command(tgt, &out, v, 0, 0, nullptr, 0), -1);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(logged("build_handover_command: invalid content"), 1);
        EXPECT_EQ(cevent_get(&cells[1]->cell_common.counters, CEV_HANDOVER_PREPARATION_ERRORS),
                  errors + 1);
        // In round 0 the builder had a transaction available and must have given it back. In round
        // 1 the slots were marked by the test, so the test clears them before the context is
        // freed.
        if (kind == 0) {
            for (const UeRrcTransaction &t : tgt->c.rrc_trans)
                EXPECT_EQ(t.kind, RRC_TRANS_NONE) << "the transaction is freed";
        } else {
            for (UeRrcTransaction &t : tgt->c.rrc_trans)
                t.kind = RRC_TRANS_NONE;
        }
        free_all_ues();
    }
}

// A handover towards NR: the NR HandoverCommand goes to the UE inside a
// MobilityFromEUTRACommand; one that does not decode is dropped and the
// handover cancelled.
TEST_F(HoPrep, MobilityFromEutraTowardsNr)
{
    LteUeCtx *ue = secure_ue();
    ue->ho_state = HO_SOURCE_ONGOING;
    ue->ho_type = HO_TYPE_INTRA;
    ue->ho_phase = HO_PHASE_PREPARATION;
    // The three bytes stand for the target's own message. They are passed on without being
    // interpreted.
    const Bytes cmd = encode_text(asn1_type_nr_rrc_HandoverCommand,
                                  "{ criticalExtensions c1: handoverCommand: { "
                                  "handoverCommandMessage '0A0B0C'H } }");
    ASSERT_FALSE(cmd.empty());
    // Sends at once, so the message can be read without advancing the timer wheel, unlike the
    // stored command in WrongCommandDroppedAndCancelled.
    ASSERT_EQ(enb_mobility_from_eutra_command_to_ue(ue, cmd.data(), (int)cmd.size()), 0);
    // From here on the source waits for the UE to leave, guarded by the handover timer.
    EXPECT_EQ(ue->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_TRUE(ue->ho_timer.active);
    const auto got = ue_read_dcch(ue);
    ASSERT_EQ(got.size(), 1u);
    // The outer NR HandoverCommand is taken off: the container for the UE holds only the inner
    // message bytes 0A0B0C.
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, got[0]));
    EXPECT_NE(t.find("mobilityFromEUTRACommand-r9: { cs-FallbackIndicator FALSE, purpose "
                     "handover: { targetRAT-Type nr, targetRAT-MessageContainer '0A0B0C'H"),
              std::string::npos)
            << t;
    // Not a HandoverCommand of NR.
    LteUeCtx *ue2 = secure_ue();
    ue2->ho_state = HO_SOURCE_ONGOING;
    ue2->ho_type = HO_TYPE_INTRA;
    const Bytes bad = {0xff};
    // The single byte does not decode, so the call itself fails and the handover state is cleared
    // at once.
    EXPECT_EQ(enb_mobility_from_eutra_command_to_ue(ue2, bad.data(), (int)bad.size()), -1);
    EXPECT_EQ(ue2->ho_state, HO_NONE);
    // Only the second UE's command was dropped; the first one left no count.
    EXPECT_EQ(counter(CEV_HANDOVER_COMMAND_DROPS), 1u);
}

namespace
{

// The timing-advance command leaves early enough: max(x, T/2 + 1) with
// x = T, or for a bandwidth-reduced UE T + 1 - its MPDCCH search-space
// period rmax x G (TS 36.213 9.1.5; G of mpdcch-StartSF-UESS-r13 for FDD).
TEST_F(HoPrep, TimingAdvanceTimerDelay)
{
    // mpdcch-StartSF-UESS-r13 (TS 36.331): the FDD and the TDD G lists.
    static const double g_fdd[8] = {1, 1.5, 2, 2.5, 4, 5, 8, 10};
    static const double g_tdd[7] = {1, 2, 4, 5, 8, 10, 20};
    LteUeCtx *ue = secure_ue();
    struct Case {
        int t;
        bool br;
        // rmax is 1 << num_rep, and start_sf picks G from the list of the duplex mode, so it may
        // reach 7 for FDD but only 6 for TDD.
        int num_rep, start_sf; // indices
        bool tdd;
    } cases[] = {{500, false, 0, 0, false}, {0, false, 0, 0, false},   {100, true, 3, 2, false},
                 {100, true, 6, 7, false},  {1280, true, 8, 0, false}, {500, true, 2, 3, true},
                 {1280, true, 4, 6, true},  {100, true, 1, 1, true}};
    const int was_tdd = cells[0]->is_tdd;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t * 1000 + c.num_rep * 100 + c.start_sf * 10 + c.tdd);
        cells[0]->is_tdd = c.tdd;
        cells[0]->mac.time_alignment_tx_timer = c.t;
        ue->br = c.br;
        ue->br_cfg.mpdcch = c.br;
        ue->br_cfg.num_rep = (uint8_t)c.num_rep;
        ue->br_cfg.start_sf = (uint8_t)c.start_sf;
        // Stopped first, so that an active timer afterwards was started by the call under test.
        // The case with T = 0 depends on this.
        lte_timer_stop(&ue->c.ta_timer);
        ue_restart_ta_tx_timer(&ue->c);
        // A time of 0 turns the periodic command off, and no timer may run.
        if (c.t <= 0) {
            EXPECT_FALSE(lte_timer_is_active(&ue->c.ta_timer));
            continue;
        }
        ASSERT_TRUE(lte_timer_is_active(&ue->c.ta_timer));
        const double period =
                c.br ? (1 << c.num_rep) * (c.tdd ? g_tdd[c.start_sf] : g_fdd[c.start_sf]) : 0;
        // With T = 100, num_rep 3 and start_sf 2 in FDD, the period is 8 * 2 = 16 and x is 85,
        // above the floor of 51. With num_rep 6 and start_sf 7 the period is 640 and x is -539, so
        // the floor of 51 applies.
        const int x = c.br ? (int)(c.t + 1 - period) : c.t;
        const int want = x > c.t / 2 + 1 ? x : c.t / 2 + 1;
        // The expiry is an absolute tick, so the current tick is subtracted to get the delay.
        EXPECT_EQ(ue->c.ta_timer.expiry - enb->wheel.tick, want);
    }
    // The duplex mode, the UE's reduced-bandwidth flags and the timer go back to their idle state
    // before TearDown frees the UE.
    cells[0]->is_tdd = was_tdd;
    ue->br = 0;
    ue->br_cfg.mpdcch = 0;
    lte_timer_stop(&ue->c.ta_timer);
}

} // namespace
