// AS security of a bearer set (TS 33.401 A.7, TS 33.501 A.8) and moves of a
// bearer between plain and split paths.
#include "rb/rb_internal.h"

#include "l2/crypto_kdf.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

void
rb_pdcp_install_security(Rbs *r, RbPdcpNode *n)
{
    if (!r->sec.has_contexts || !n->entity)
        return;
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
        rb_pdcp_install_security(r, n);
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

/* ---- Split-bearer paths ---- */

static void
rb_store_split(Rb *rb, int split_type, PdcpEntity *e, int32_t threshold, float ratio)
{
    rb->split_type = (uint8_t)split_type;
    rb->params.mr_dc_split.type = (uint8_t)split_type;
    if (split_type == RB_SPLIT_SECONDARY) {
        rb->params.mr_dc_split.pdcp = e;
        rb->params.mr_dc_split.threshold = threshold;
        rb->params.mr_dc_split.ratio = ratio;
    }
}

// Ends the RLC entity while the old PDCP side is still attached: complete
// SDUs are delivered and queued acknowledgements reach the entity whose
// handles they are.
static bool
rb_path_rlc_end(Rb *rb)
{
    if (!rb->rlc.entity)
        return false;
    rlc_reestablish(rb->rlc.entity);
    rb_rlc_end(rb, true);
    if (rb->lc_index < RB_LC_MAX) {
        uint32_t bit = 1u << (31 - rb->lc_index);
        rb->rbs->lc_has_data &= ~bit;
        rb->rbs->lc_status &= ~bit;
    }
    return true;
}

static void
rb_pdcp_clear_callbacks(PdcpEntity *e)
{
    PdcpConfig pc = *pdcp_get_config(e);
    pc.deliver = nullptr;
    pc.deliver_opaque = nullptr;
    pc.on_integrity_failure = nullptr;
    pc.on_count_wrap = nullptr;
    pc.on_has_data = nullptr;
    pc.cb_opaque = nullptr;
    pdcp_set_callbacks(e, &pc);
}

void
rb_change_mr_dc_path(Rb *rb, int split_type, PdcpEntity *e, int32_t threshold, float ratio)
{
    Rbs *r = rb->rbs;
    TVK_ASSERT(split_type != RB_SPLIT_MCG && split_type != RB_SPLIT_SCG &&
               (!rb->no_pdcp || rb->rbs->is_ue));
    const bool to_sec = split_type == RB_SPLIT_SECONDARY;
    const bool was_sec = rb->split_type == RB_SPLIT_SECONDARY;
    PdcpEntity *old = rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;

    if (!e) {
        // The base station keeps its entity; a UE secondary leg has none.
        if (r->is_ue && to_sec && !rb->no_pdcp) {
            bool had_rlc = rb_path_rlc_end(rb);
            RbPdcpNode *n = rb->pdcp.entity;
            if (old) {
                if (!was_sec)
                    rb_pdcp_clear_callbacks(old);
                pdcp_release(old);
            }
            list_del(&n->link);
            tvk_free(n);
            rb->pdcp.entity = nullptr;
            rb->no_pdcp = 1;
            auto &q = rb->pdcp.no_entity;
            memset(&q, 0, sizeof(q));
            init_list_head(&q.tx_fifo);
            init_list_head(&q.handed);
            rb_install_ops(rb);
            if (had_rlc && rb_rlc_create(rb) < 0)
                rbs_log(r, LOG_LEVEL_ERROR, "bearer %d: no memory for its RLC entity\n",
                        rb->identity);
        }
        rb_store_split(rb, split_type, e, threshold, ratio);
        return;
    }

    RbPdcpNode *fresh = nullptr;
    if (rb->no_pdcp) {
        fresh = rb_pdcp_node_new(r, rb->type, rb->identity, e, !to_sec);
        if (!fresh) {
            rbs_log(r, LOG_LEVEL_ERROR, "bearer %d: no memory for a PDCP node\n", rb->identity);
            return;
        }
    }
    const bool had_rlc = (old != e || rb->no_pdcp) && rb_path_rlc_end(rb);
    if (rb->no_pdcp) {
        rb_own_queues_free(rb);
        rb->no_pdcp = 0;
        rb->pdcp.entity = fresh;
    } else {
        RbPdcpNode *n = rb->pdcp.entity;
        if (old) {
            if (was_sec) {
                if (!r->is_ue) {
                    pdcp_set_secondary_path(old, nullptr, nullptr);
                    pdcp_set_split(old, pdcp_get_config(old)->ul_data_threshold, 0);
                }
                if (!to_sec)
                    list_add_tail(&n->link, &r->pdcp_list);
            } else {
                rb_pdcp_clear_callbacks(old);
                if (to_sec)
                    list_del_init(&n->link);
            }
            // Re-attaching the entity in use keeps it.
            if (old != e)
                pdcp_release(old);
        }
        n->entity = e;
    }

    if (to_sec) {
        if (old != e)
            pdcp_inc_paths(e);
        if (!r->is_ue) {
            pdcp_set_secondary_path(e, rb_pdcp_has_data, rb);
            pdcp_set_split(e, threshold, ratio);
        }
    } else {
        PdcpConfig pc = *pdcp_get_config(e);
        rb_pdcp_callbacks(rb, &pc);
        pdcp_set_callbacks(e, &pc);
        rb_pdcp_install_security(r, rb->pdcp.entity);
    }
    rb_store_split(rb, split_type, e, threshold, ratio);
    rb_install_ops(rb);
    if (had_rlc) {
        if (rb_rlc_create(rb) < 0)
            rbs_log(r, LOG_LEVEL_ERROR, "bearer %d: no memory for its RLC entity\n", rb->identity);
    } else if (rb->rlc.entity) {
        rlc_copy_ops(rlc_get_config(rb->rlc.entity), &rb->rlc.params);
        rlc_set_upper_has_data(rb->rlc.entity, rb_upper_has_data(rb) ? 1 : 0);
    }
}

PdcpEntity *
rb_new_pdcp_like(Rb *rb, const PdcpEntity *like)
{
    Rbs *r = rb->rbs;
    PdcpConfig pc = *pdcp_get_config(like);
    rb_pdcp_callbacks(rb, &pc);
    pc.timer_wheel = r->init.clock;
    pc.task_sched = r->init.task_sched;
    pc.thread_pool = r->init.pool;
    return pdcp_init(&pc);
}

void
rb_set_split_ratio(Rb *rb, float ratio)
{
    if (!rb->pdcp.entity || !rb->pdcp.entity->entity)
        return;
    PdcpEntity *e = rb_pdcp(rb);
    pdcp_set_split(e, pdcp_get_config(e)->ul_data_threshold, ratio);
}
