// Helpers shared by the bearer sources (not exported).
#pragma once

#include "l2/rb.h"

/// The bearer's PDCP entity (the bearer must have a node).
static inline PdcpEntity *
rb_pdcp(const Rb *rb)
{
    return rb->pdcp.entity->entity;
}

/// Fills the RLC configuration of the bearer: the up-call variant that
/// matches its PDCP placement, the logging entry and the set's clock, pool
/// and (data bearers) work queue.
void rb_install_ops(Rb *rb);
/// Writes the bearer's callbacks, opaques, log context and log id into @p pc.
void rb_pdcp_callbacks(Rb *rb, PdcpConfig *pc);
/// A PDCP node for @p e; @p listed adds it to the set's list.
RbPdcpNode *rb_pdcp_node_new(Rbs *r, int type, int identity, PdcpEntity *e, bool listed);
/// Inserts into the set's list by priority (after equal ones).
void rb_insert(Rbs *r, Rb *rb);
/// Removes the bearer from its set's list.
void rb_unlink(Rb *rb);
/// Empties the no-PDCP queues: queued SDUs and SDUs the RLC holds are freed,
/// received SDUs are passed up.
void rb_own_queues_free(Rb *rb);
/// Frees the SDUs handed to an RLC entity that no longer exists.
void rb_own_handed_free(Rb *rb);
/// Whether the layer above the RLC holds SDUs (PDCP or the own FIFO).
bool rb_upper_has_data(Rb *rb);
/// A new RLC entity from the bearer's RLC configuration, suspended when the
/// bearer is, and told whether the layer above has data.
/// @return 0, or -1 when memory is exhausted
int rb_rlc_create(Rb *rb);
/// Ends the bearer's RLC entity (with @p flush_acks) and frees the SDUs it
/// still held without PDCP.
void rb_rlc_end(Rb *rb, bool flush_acks);
/// Installs the set's security contexts (if any) in the node's entity.
void rb_pdcp_install_security(Rbs *r, RbPdcpNode *n);
/// Has-data change of the bearer's PDCP path: told to its RLC entity.
void rb_pdcp_has_data(void *opaque, int flag);
/// Appends "SRB%d ", "DRB%d ", "MRB%d " or "SRB1bis " to the open message.
void rb_log_prefix(LogCtx *log, const Rb *rb);
