// Bearers moved between plain and split paths, and the AS keys of a bearer
// set checked against OpenSSL (HMAC-SHA-256 key derivation, AES-CTR
// ciphering and AES-CMAC integrity of TS 33.401 / 33.501).
#include "rb_harness.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace rb_test;

namespace
{

bool
in_list(Rbs *r, RbPdcpNode *n)
{
    RbPdcpNode *m;
    list_for_each_entry(m, &r->pdcp_list, link)
    {
        if (m == n)
            return true;
    }
    return false;
}

PdcpEntity *
entity(Rb *rb)
{
    return rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// Moves the PDUs of one set to the other for @p ms milliseconds, both ways,
// over each listed pair of sets.
void
run_links(Pair &pr, std::initializer_list<std::pair<Rbs *, Rbs *>> links, int ms)
{
    for (int t = 0; t < ms; t++) {
        for (auto &l : links) {
            pr.pump_once(l.first, l.second);
            pr.pump_once(l.second, l.first);
        }
        lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 1);
    }
}

TEST(RbPath, SecondaryLegJoinsAndLeavesThePrimarysEntity)
{
    Pair pr(MAC_RAT_NR);
    Rbs scg{}, ue_scg{};
    pr.init_set(&scg, MAC_RAT_NR, 0, 0, 0, &pr.ev_enb);
    pr.init_set(&ue_scg, MAC_RAT_NR, 1, 0, 0, &pr.ev_ue);
    Upper up_enb, up_enb2, up_ue, up_ue2;
    // MCG bearer with its own entity on both sides; the SCG bearers start
    // as plain bearers of their own.
    RbParams pm = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 4, 5, &up_enb);
    RbParams pum = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 4, 5, &up_ue);
    RbParams ps = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 5, &up_enb2);
    RbParams pus = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 5, &up_ue2);
    Rb *mcg = rb_alloc(&pr.enb, &pm);
    Rb *ue_mcg = rb_alloc(&pr.ue, &pum);
    Rb *sec = rb_alloc(&scg, &ps);
    Rb *ue_sec = rb_alloc(&ue_scg, &pus);
    ASSERT_TRUE(mcg && ue_mcg && sec && ue_sec);
    PdcpEntity *e = entity(mcg), *eu = entity(ue_mcg);
    RbPdcpNode *node = sec->pdcp.entity;
    ASSERT_TRUE(in_list(&scg, node));

    rb_change_mr_dc_path(mcg, RB_SPLIT_PRIMARY, nullptr, 0, 0);
    rb_change_mr_dc_path(sec, RB_SPLIT_SECONDARY, e, 1000, 0.5f);
    rb_change_mr_dc_path(ue_sec, RB_SPLIT_SECONDARY, eu, 0, 0);
    EXPECT_EQ(mcg->split_type, RB_SPLIT_PRIMARY);
    EXPECT_EQ(entity(mcg), e); // the base station keeps its entity
    EXPECT_EQ(e->paths.count, 2);
    EXPECT_EQ(eu->paths.count, 2);
    EXPECT_EQ(entity(sec), e);
    EXPECT_EQ(sec->pdcp.entity, node);
    EXPECT_FALSE(in_list(&scg, node)); // the entity belongs to the MCG set
    EXPECT_EQ(rbs_find_pdcp(&scg, RB_TYPE_DRB, 2), nullptr);
    EXPECT_EQ(e->paths.secondary.opaque, sec);
    EXPECT_EQ(e->config.ul_data_threshold, 1000);
    EXPECT_EQ(e->split.active, 1);
    EXPECT_EQ(pdcp_get_config(e)->cb_opaque, mcg); // the primary keeps the callbacks
    EXPECT_FALSE(in_list(&ue_scg, ue_sec->pdcp.entity));

    std::vector<Bytes> dl;
    for (int i = 0; i < 40; i++) {
        dl.push_back(pattern(i, 300));
        ASSERT_EQ(rb_send_sdu(mcg, packet(dl.back()), false, i), 1);
    }
    int via_scg = 0;
    for (int t = 0; t < 300; t++) {
        pr.pump_once(&pr.enb, &pr.ue);
        via_scg += pr.pump_once(&scg, &ue_scg);
        pr.pump_once(&pr.ue, &pr.enb);
        pr.pump_once(&ue_scg, &scg);
        lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 1);
    }
    EXPECT_GT(via_scg, 0);
    EXPECT_EQ(up_ue.sdus, dl); // one entity reorders what both legs carried
    EXPECT_TRUE(up_ue2.sdus.empty());

    // Some data left in flight on the secondary leg when it moves back to
    // an entity of its own: the RLC entity is re-created and what the old
    // one held is acknowledged into the entity it came from.
    rb_set_split_ratio(mcg, 0); // everything on the primary path ...
    rb_set_split_ratio(mcg, 1); // ... then everything on the secondary one
    EXPECT_EQ(e->config.ul_data_threshold, 1000);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(rb_send_sdu(mcg, packet(pattern(100 + i, 700)), false, 0), 1);
    EXPECT_GT(pr.pump_once(&scg, &ue_scg), 0); // sent, not yet acknowledged
    PdcpEntity *own = rb_new_pdcp_like(sec, e);
    PdcpEntity *own_ue = rb_new_pdcp_like(ue_sec, eu);
    ASSERT_TRUE(own && own_ue);
    rb_change_mr_dc_path(sec, RB_SPLIT_NONE, own, 0, 0);
    rb_change_mr_dc_path(ue_sec, RB_SPLIT_NONE, own_ue, 0, 0);
    EXPECT_EQ(e->paths.count, 1);
    EXPECT_EQ(e->paths.secondary.opaque, nullptr);
    EXPECT_EQ(e->split.active, 0);
    EXPECT_EQ(eu->paths.count, 1);
    EXPECT_TRUE(in_list(&scg, sec->pdcp.entity));
    EXPECT_EQ(rbs_find_pdcp(&scg, RB_TYPE_DRB, 2), sec->pdcp.entity);
    EXPECT_EQ(pdcp_get_config(own)->cb_opaque, sec);
    EXPECT_EQ(pdcp_get_config(own)->deliver_opaque, &up_enb2);
    EXPECT_EQ(pdcp_get_config(own)->timer_wheel, &pr.wheel);

    // Each bearer now carries its own traffic.
    std::vector<Bytes> a, b;
    for (int i = 0; i < 10; i++) {
        a.push_back(pattern(200 + i, 400));
        b.push_back(pattern(300 + i, 500));
        ASSERT_EQ(rb_send_sdu(mcg, packet(a.back()), false, 0), 1);
        ASSERT_EQ(rb_send_sdu(sec, packet(b.back()), false, 0), 1);
    }
    size_t before = up_ue.sdus.size();
    run_links(pr, {{&pr.enb, &pr.ue}, {&scg, &ue_scg}}, 300);
    EXPECT_EQ(std::vector<Bytes>(up_ue.sdus.end() - 10, up_ue.sdus.end()), a);
    EXPECT_GE(up_ue.sdus.size(), before + 10);
    EXPECT_EQ(up_ue2.sdus, b);
    rbs_free(&scg);
    rbs_free(&ue_scg);
}

TEST(RbPath, UeSecondaryLegDropsAndRegainsItsPdcp)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 3, 6, 5, &up);
    Rb *rb = rb_alloc(&pr.ue, &p);
    ASSERT_TRUE(rb);
    uint8_t key[32] = {1, 2, 3};
    rbs_set_security(&pr.ue, 2, 2, key);
    PdcpEntity *e = entity(rb);
    PdcpEntity *keep = rb_new_pdcp_like(rb, e); // stands for the MCG's entity
    ASSERT_TRUE(keep);

    rb_change_mr_dc_path(rb, RB_SPLIT_SECONDARY, nullptr, 0, 0);
    EXPECT_TRUE(rb->no_pdcp);
    EXPECT_EQ(rb->pdcp.entity, nullptr);
    EXPECT_EQ(rbs_find_pdcp(&pr.ue, RB_TYPE_DRB, 3), nullptr);
    ASSERT_TRUE(rb->rlc.entity);
    EXPECT_EQ(rlc_get_config(rb->rlc.entity)->ops.next_sdu, rb->rlc.params.ops.next_sdu);
    // Without PDCP the SDU goes out as it is: RLC header then the bytes.
    Bytes sdu = pattern(7, 60);
    ASSERT_EQ(rb_send_sdu(rb, packet(sdu), false, 0), 1);
    EXPECT_EQ(rb->pdcp.no_entity.tx_count, 1);
    uint8_t buf[200];
    int nd, poll;
    int n = rlc_get_pdu(rb->rlc.entity, buf, sizeof(buf), &nd, &poll);
    ASSERT_EQ(n, 62);
    EXPECT_EQ(Bytes(buf + 2, buf + n), sdu);
    ASSERT_EQ(rb_send_sdu(rb, packet(sdu), false, 0), 1); // still queued at the move

    rb_change_mr_dc_path(rb, RB_SPLIT_NONE, keep, 0, 0);
    EXPECT_FALSE(rb->no_pdcp);
    ASSERT_TRUE(rb->pdcp.entity);
    EXPECT_EQ(rbs_find_pdcp(&pr.ue, RB_TYPE_DRB, 3), rb->pdcp.entity);
    EXPECT_EQ(entity(rb), keep);
    EXPECT_EQ(pdcp_get_config(keep)->cb_opaque, rb);
    EXPECT_EQ(keep->cipher, pr.ue.sec.up_cipher); // the set's keys
    EXPECT_EQ(keep->security_active, 1u);
    EXPECT_EQ(rlc_get_config(rb->rlc.entity)->ops.next_sdu, rb->rlc.params.ops.next_sdu);
    ASSERT_EQ(rb_send_sdu(rb, packet(sdu), false, 0), 1);
    EXPECT_TRUE(rb_has_data(rb, false));
    n = rlc_get_pdu(rb->rlc.entity, buf, sizeof(buf), &nd, &poll);
    EXPECT_EQ(n, 2 + 2 + 60); // RLC and PDCP headers
}

TEST(RbPath, ReattachingTheEntityInUseKeepsIt)
{
    Pair pr(MAC_RAT_NR);
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
    RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_ue);
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    PdcpEntity *e = entity(be);
    RlcEntity *rlc = be->rlc.entity;
    rb_change_mr_dc_path(be, RB_SPLIT_NONE, e, 0, 0);
    EXPECT_EQ(entity(be), e);
    EXPECT_EQ(e->paths.count, 1);
    EXPECT_EQ(be->rlc.entity, rlc); // nothing to re-create
    Bytes sdu = pattern(3, 800);
    ASSERT_EQ(rb_send_sdu(be, packet(sdu), false, 0), 1);
    pr.run(50);
    ASSERT_EQ(up_ue.sdus.size(), 1u);
    EXPECT_EQ(up_ue.sdus[0], sdu);
}

TEST(RbPathDeath, RefusedMoves)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Upper up;
    for (int t : {RB_SPLIT_MCG, RB_SPLIT_SCG}) {
        EXPECT_DEATH(
                {
                    Pair pr(MAC_RAT_NR);
                    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
                    rb_change_mr_dc_path(rb_alloc(&pr.enb, &p), t, nullptr, 0, 0);
                },
                "split_type != RB_SPLIT_MCG");
    }
    EXPECT_DEATH(
            {
                Pair pr(MAC_RAT_LTE);
                RbParams p = params(MAC_RAT_LTE, RB_TYPE_SRB, 2, 2, 3, &up);
                p.pdcp_placement = RB_PDCP_NONE;
                rb_change_mr_dc_path(rb_alloc(&pr.enb, &p), RB_SPLIT_NONE, nullptr, 0, 0);
            },
            "rb->rbs->is_ue");
}

/* ---- AS keys against OpenSSL ---- */

Bytes
kdf_openssl(const uint8_t key[32], uint8_t fc, uint8_t dist, uint8_t alg)
{
    const uint8_t s[7] = {fc, dist, 0, 1, alg, 0, 1};
    uint8_t out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, 32, s, sizeof(s), out, &len);
    return Bytes(out + 16, out + 32);
}

// EEA2 (AES-128-CTR) of @p in with the 33.401 B.1.3 counter block.
Bytes
eea2_openssl(const Bytes &k, uint32_t count, int bearer, int dir, const Bytes &in)
{
    uint8_t iv[16] = {(uint8_t)(count >> 24), (uint8_t)(count >> 16), (uint8_t)(count >> 8),
                      (uint8_t)count, (uint8_t)(bearer << 3 | dir << 2)};
    Bytes out(in.size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, k.data(), iv);
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), (int)in.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

// EIA2 (AES-CMAC) MAC-I of @p msg (33.401 B.2.3).
Bytes
eia2_openssl(const Bytes &k, uint32_t count, int bearer, int dir, const Bytes &msg)
{
    Bytes m = {(uint8_t)(count >> 24),
               (uint8_t)(count >> 16),
               (uint8_t)(count >> 8),
               (uint8_t)count,
               (uint8_t)(bearer << 3 | dir << 2),
               0,
               0,
               0};
    m.insert(m.end(), msg.begin(), msg.end());
    EVP_MAC *alg = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(alg);
    char cipher_name[] = "AES-128-CBC";
    OSSL_PARAM prm[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
                        OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, k.data(), 16, prm);
    EVP_MAC_update(c, m.data(), m.size());
    uint8_t mac[16];
    size_t len = 0;
    EVP_MAC_final(c, mac, &len, sizeof(mac));
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(alg);
    return Bytes(mac, mac + 4);
}

struct KeyCase {
    int rat;
    int type;
};

class RbKeys : public ::testing::TestWithParam<KeyCase>
{
};

// The first downlink PDU of a bearer (COUNT 0) is the SDU protected with the
// keys that HMAC-SHA-256 derives from K_eNB / K_gNB.
TEST_P(RbKeys, FirstPduMatchesOpenssl)
{
    const KeyCase c = GetParam();
    Pair pr(c.rat);
    Upper up;
    const int id = c.type == RB_TYPE_SRB ? 1 : 4;
    RbParams p = params(c.rat, c.type, id, c.type == RB_TYPE_SRB ? 1 : 5, 3, &up);
    p.pdcp.maci_present = 1; // DRB: NR integrity protection
    if (c.rat == MAC_RAT_LTE && c.type == RB_TYPE_DRB)
        p.pdcp.maci_present = 0;
    Rb *rb = rb_alloc(&pr.enb, &p);
    ASSERT_TRUE(rb);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0xa5 ^ (i * 29));
    rbs_set_security(&pr.enb, 2, 2, key);
    const uint8_t fc = c.rat == MAC_RAT_NR ? 0x69 : 0x15;
    const bool srb = c.type == RB_TYPE_SRB;
    Bytes kc = kdf_openssl(key, fc, srb ? 0x03 : 0x05, 2);
    Bytes ki = kdf_openssl(key, fc, srb ? 0x04 : 0x06, 2);

    Bytes sdu = pattern(9, 77);
    ASSERT_EQ(rb_send_sdu(rb, packet(sdu), false, 0), 1);
    uint8_t *pdu = nullptr;
    uintptr_t ack = 0;
    int n = pdcp_build_pdu(entity(rb), &pdu, &ack, 1);
    const int h = c.rat == MAC_RAT_LTE && srb ? 1 : 2;
    const bool maci = p.pdcp.maci_present || srb;
    ASSERT_EQ(n, h + 77 + (maci ? 4 : 0));
    Bytes header(pdu, pdu + h);
    Bytes plain = sdu;
    if (maci) {
        Bytes msg = header;
        msg.insert(msg.end(), sdu.begin(), sdu.end());
        Bytes mac = eia2_openssl(ki, 0, id - 1, 1, msg);
        plain.insert(plain.end(), mac.begin(), mac.end());
    }
    EXPECT_EQ(Bytes(pdu + h, pdu + n), eea2_openssl(kc, 0, id - 1, 1, plain));
    pdcp_ack_pdu(entity(rb), ack);
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbKeys,
                         ::testing::Values(KeyCase{MAC_RAT_LTE, RB_TYPE_SRB},
                                           KeyCase{MAC_RAT_LTE, RB_TYPE_DRB},
                                           KeyCase{MAC_RAT_NR, RB_TYPE_SRB},
                                           KeyCase{MAC_RAT_NR, RB_TYPE_DRB}));

struct ContextCase {
    int cipher, integrity;
    bool key;
    bool rrc_cipher, rrc_integrity, up_cipher, up_integrity;
};

class RbContexts : public ::testing::TestWithParam<ContextCase>
{
};

TEST_P(RbContexts, WhichContextsExist)
{
    const ContextCase c = GetParam();
    Pair pr(MAC_RAT_LTE);
    Upper up;
    RbParams ps = params(MAC_RAT_LTE, RB_TYPE_SRB, 1, 1, 1, &up);
    Rb *srb = rb_alloc(&pr.enb, &ps);
    ASSERT_TRUE(srb);
    uint8_t key[32] = {7};
    rbs_set_security(&pr.enb, c.cipher, c.integrity, c.key ? key : nullptr);
    EXPECT_EQ(pr.enb.sec.cipher_alg, c.cipher);
    EXPECT_EQ(pr.enb.sec.integrity_alg, c.integrity);
    EXPECT_EQ(pr.enb.sec.key_present, c.key);
    EXPECT_EQ(pr.enb.sec.rrc_cipher != nullptr, c.rrc_cipher);
    EXPECT_EQ(pr.enb.sec.rrc_integrity != nullptr, c.rrc_integrity);
    EXPECT_EQ(pr.enb.sec.up_cipher != nullptr, c.up_cipher);
    EXPECT_EQ(pr.enb.sec.up_integrity != nullptr, c.up_integrity);
    PdcpEntity *e = entity(srb);
    EXPECT_EQ(e->cipher, pr.enb.sec.rrc_cipher);
    EXPECT_EQ(e->integrity, pr.enb.sec.rrc_integrity);
    EXPECT_EQ(e->security_active, c.key ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Bearers, RbContexts,
                         ::testing::Values(ContextCase{2, 2, true, true, true, true, true},
                                           ContextCase{0, 2, true, false, true, false, true},
                                           ContextCase{1, 0, true, true, false, true, false},
                                           ContextCase{3, 3, true, true, true, true, true},
                                           ContextCase{2, 2, false, false, false, false, false}));

// A key-less call after an activation derives nothing (no keys from zero
// bytes), leaves the contexts the entities hold alive, marks every entity
// inactive and gives later bearers nothing.
TEST(RbKeys, NullKeyAfterActivationInstallsNothing)
{
    Pair pr(MAC_RAT_NR);
    Upper up;
    RbParams p = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up);
    Rb *rb = rb_alloc(&pr.enb, &p);
    ASSERT_TRUE(rb);
    uint8_t key[32] = {9, 9, 9};
    rbs_set_security(&pr.enb, 2, 2, key);
    CryptoCipherCtx *c = pr.enb.sec.up_cipher;
    ASSERT_TRUE(c);
    rbs_set_security(&pr.enb, 1, 1, nullptr);
    EXPECT_EQ(pr.enb.sec.key_present, 0);
    EXPECT_EQ(pr.enb.sec.up_cipher, c);
    EXPECT_EQ(entity(rb)->cipher, c);
    EXPECT_EQ(entity(rb)->security_active, 0u);
    for (uint8_t b : pr.enb.sec.key)
        EXPECT_EQ(b, 0);
    RbParams p2 = params(MAC_RAT_NR, RB_TYPE_DRB, 2, 5, 5, &up);
    Rb *rb2 = rb_alloc(&pr.enb, &p2);
    ASSERT_TRUE(rb2);
    EXPECT_EQ(entity(rb2)->cipher, nullptr);
    EXPECT_EQ(entity(rb2)->security_active, 0u);
}

// Key bytes reach the log only with the RRC layer's "key" option.
TEST(RbKeys, KeyBytesLoggedOnlyWithKeyOption)
{
    TestLog tl;
    LogCtx *log = tl.log;
    ASSERT_TRUE(log && log->file);
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    lte_log_set_level(log, LOG_LAYER_PDCP, LOG_LEVEL_DEBUG);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(i + 1);
    Bytes upint = kdf_openssl(key, 0x15, 0x06, 2);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", upint[(size_t)i]);
    for (int opt : {0, 1}) {
        lte_log_set_option(log, LOG_LAYER_RRC, LOG_OPT_KEY, opt);
        TimerWheel w{};
        lte_timer_wheel_init(&w, 16, 0);
        Rbs r{};
        RbsInit in{};
        in.log = log;
        in.clock = &w;
        rbs_init(&r, &in);
        rbs_set_security(&r, 2, 2, key);
        rbs_free(&r);
        lte_timer_wheel_end(&w);
        std::string text = tl.take();
        EXPECT_EQ(text.find("up-int: ") != std::string::npos, opt == 1) << text;
        EXPECT_EQ(text.find(hex) != std::string::npos, opt == 1) << text;
    }
}

} // namespace
