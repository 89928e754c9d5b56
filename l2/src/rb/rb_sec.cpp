// AS security of a bearer set (TS 33.401 A.7, TS 33.501 A.8) and moves of a
// bearer between plain and split paths.
#include "l2/crypto_kdf.h"
#include "l2/rb.h"
#include "libcutils/assert.h"

#include <string.h>

static void
rb_pdcp_install(Rbs *r, RbPdcpNode *n)
{
    if (n->type == RB_TYPE_SRB)
        pdcp_set_security(n->entity, r->sec.rrc_cipher, r->sec.rrc_integrity);
    else
        pdcp_set_security(n->entity, r->sec.up_cipher, r->sec.up_integrity);
}

void
rbs_set_security(Rbs *r, int cipher_alg, int integrity_alg, const uint8_t *key)
{
    r->sec.cipher_alg = (uint8_t)cipher_alg;
    r->sec.integrity_alg = (uint8_t)integrity_alg;
    RbPdcpNode *n;
    if (!key) {
        // Nothing to derive from: the entities stop protecting and keep no
        // key of an earlier activation for new bearers.
        r->sec.key_present = 0;
        memset(r->sec.key, 0, sizeof(r->sec.key));
        r->sec.has_contexts = 0;
        list_for_each_entry(n, &r->pdcp_list, link)
        {
            pdcp_set_security_active(n->entity, 0);
        }
        return;
    }
    memcpy(r->sec.key, key, 32);
    r->sec.key_present = 1;
    int rat = r->rat == MAC_RAT_NR ? CRYPTO_RAT_NR : CRYPTO_RAT_LTE;
    LogCtx *log = r->init.log;
    uint8_t k[16];
    CryptoCipherCtx *rrc_c = nullptr, *up_c = nullptr;
    CryptoIntegrityCtx *rrc_i = nullptr, *up_i = nullptr;
    if (cipher_alg) {
        derive_algorithm_key(k, r->sec.key, rat, CRYPTO_KEY_RRC_ENC, (uint8_t)cipher_alg);
        rrc_c = crypto_cipher_new(cipher_alg, k, r->is_ue);
        if (log)
            lte_log_bytes(log, LOG_LAYER_RRC, (int)r->init.log_id, "rrc-cip", k, 16);
        derive_algorithm_key(k, r->sec.key, rat, CRYPTO_KEY_UP_ENC, (uint8_t)cipher_alg);
        up_c = crypto_cipher_new(cipher_alg, k, r->is_ue);
        if (log)
            lte_log_bytes(log, LOG_LAYER_RRC, (int)r->init.log_id, "up-cip", k, 16);
    }
    if (integrity_alg) {
        derive_algorithm_key(k, r->sec.key, rat, CRYPTO_KEY_RRC_INT, (uint8_t)integrity_alg);
        rrc_i = crypto_integrity_new(integrity_alg, k);
        if (log)
            lte_log_bytes(log, LOG_LAYER_RRC, (int)r->init.log_id, "rrc-int", k, 16);
        derive_algorithm_key(k, r->sec.key, rat, CRYPTO_KEY_UP_INT, (uint8_t)integrity_alg);
        up_i = crypto_integrity_new(integrity_alg, k);
        if (log)
            lte_log_bytes(log, LOG_LAYER_RRC, (int)r->init.log_id, "up-int", k, 16);
    }
    memset(k, 0, sizeof(k));
    if (log) {
        if (rrc_c)
            crypto_cipher_set_log(rrc_c, log, LOG_LAYER_PDCP);
        if (up_c)
            crypto_cipher_set_log(up_c, log, LOG_LAYER_PDCP);
        if (rrc_i)
            crypto_integrity_set_log(rrc_i, log, LOG_LAYER_PDCP);
        if (up_i)
            crypto_integrity_set_log(up_i, log, LOG_LAYER_PDCP);
    }
    CryptoCipherCtx *old_rrc_c = r->sec.rrc_cipher, *old_up_c = r->sec.up_cipher;
    CryptoIntegrityCtx *old_rrc_i = r->sec.rrc_integrity, *old_up_i = r->sec.up_integrity;
    r->sec.rrc_cipher = rrc_c;
    r->sec.up_cipher = up_c;
    r->sec.rrc_integrity = rrc_i;
    r->sec.up_integrity = up_i;
    r->sec.has_contexts = 1;
    list_for_each_entry(n, &r->pdcp_list, link)
    {
        rb_pdcp_install(r, n);
    }
    crypto_cipher_free(old_rrc_c);
    crypto_cipher_free(old_up_c);
    crypto_integrity_free(old_rrc_i);
    crypto_integrity_free(old_up_i);
}

void
rbs_free_security(Rbs *r)
{
    crypto_cipher_free(r->sec.rrc_cipher);
    crypto_integrity_free(r->sec.rrc_integrity);
    crypto_cipher_free(r->sec.up_cipher);
    crypto_integrity_free(r->sec.up_integrity);
    memset(&r->sec, 0, sizeof(r->sec));
}
