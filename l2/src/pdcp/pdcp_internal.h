// Shared helpers of the PDCP entity's sources.
#pragma once

#include "l2/pdcp.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <stdarg.h>
#include <stddef.h>
#include <type_traits>

// Gives the PDCP sources their small shared helpers and the prototypes through which they call one
// another. Packets sit in intrusive lists, so a list node is turned back into its packet by
// pointer arithmetic, which is why both structures must keep standard layout. The inline helpers
// answer questions about the entity's configuration, guard it with its mutex, count references and
// compare sequence numbers that wrap.
static_assert(std::is_standard_layout_v<PdcpPacket>);
static_assert(std::is_standard_layout_v<PdcpEntity>);

// Log directions of the entity's messages.
enum {
    PDCP_DIR_TX = 0,
    PDCP_DIR_RX = 1,
    PDCP_DIR_NONE = 2,
};

static inline PdcpPacket *
pdcp_pkt(PacketBuf *p)
{
    return container_of(p, PdcpPacket, buf);
}

static inline PdcpPacket *
pdcp_pkt_of_link(ListHead *l)
{
    // Two steps, because the link sits inside the PacketBuf and that inside the PdcpPacket.
    // Passing a bare list head yields a pointer to no packet, so loops must stop at the head
    // first.
    return container_of(container_of(l, PacketBuf, link), PdcpPacket, buf);
}

static inline PdcpPacket *
pdcp_pkt_list_first(ListHead *h)
{
    return list_empty(h) ? nullptr : pdcp_pkt_of_link(h->next);
}

static inline void
pdcp_pkt_list_init(PdcpPktList *l)
{
    init_list_head(&l->list);
    l->count = 0;
    l->bytes = 0;
}

static inline int64_t
pdcp_now(const PdcpEntity *s)
{
    // An entity without a timer wheel sees time stand still at 0.
    return s->config.timer_wheel ? s->config.timer_wheel->tick : 0;
}

static inline bool
pdcp_is_drb(const PdcpEntity *s)
{
    return s->config.mode == PDCP_MODE_DRB_RLC_AM || s->config.mode == PDCP_MODE_DRB_RLC_UM;
}

static inline bool
pdcp_is_async(const PdcpEntity *s)
{
    // Also true when the thread pool runs jobs synchronously; pdcp_is_threaded tells the two cases
    // apart.
    return s->config.async != 0;
}

// Asynchronous mode with real worker threads (jobs run on other threads).
static inline bool
pdcp_is_threaded(const PdcpEntity *s)
{
    return s->config.async && !dsu_thread_pool_is_sync(s->config.thread_pool);
}

static inline void
pdcp_lock(PdcpEntity *s)
{
    pthread_mutex_lock(&s->mutex);
}

static inline void
pdcp_unlock(PdcpEntity *s)
{
    pthread_mutex_unlock(&s->mutex);
}

static inline void
pdcp_ref_get(PdcpEntity *s)
{
    // Relaxed order is enough for an increment because the caller must already hold a reference;
    // pdcp_ref_put is the counterpart.
    std::atomic_ref<int>(s->ref_count).fetch_add(1, std::memory_order_relaxed);
}

static inline bool
pdcp_is_closing(PdcpEntity *s)
{
    return std::atomic_ref<int>(s->closing).load(std::memory_order_acquire) != 0;
}

// Serial comparison of two SNs of @p bits bits: a - b as a signed value.
static inline int32_t
pdcp_sn_diff(uint32_t a, uint32_t b, int bits)
{
    // Shifting a 32-bit value by 32 is undefined, so the full width gets its own mask.
    uint32_t m = (bits >= 32) ? 0xffffffffu : ((1u << bits) - 1);
    uint32_t d = (a - b) & m;
    // Distances from half the SN space upwards count as negative. With 12 bits, 2 against 4094
    // gives 4, while 4094 against 2 gives 4092, which becomes -4.
    if (bits < 32 && d >= (1u << (bits - 1)))
        return (int32_t)d - (int32_t)(1u << bits);
    return (int32_t)d;
}

/* pdcp.cpp */
void pdcp_ref_put(PdcpEntity *s);
bool pdcp_log_on(const PdcpEntity *s, int level);
void pdcp_log(PdcpEntity *s, int level, int dir, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));
void pdcp_log_pdu(PdcpEntity *s, int dir, const uint8_t *data, int len);
void pdcp_update_has_data(PdcpEntity *s);
void pdcp_check_count_wrap(PdcpEntity *s, uint32_t value, uint32_t threshold);
void pdcp_notify_integrity_failure(PdcpEntity *s);
// Callers pass a head on their own stack, so the list must not be needed once this returns.
void pdcp_free_list_later(PdcpEntity *s, ListHead *list);
void pdcp_wait_rx_jobs(PdcpEntity *s);
void pdcp_wait_tx_jobs(PdcpEntity *s);
uint32_t pdcp_nr_threshold(int sn_bits);
uint32_t pdcp_lte_threshold(int sn_bits);
// Modify hook on transmitted data held in @p buf (capacity at least
// @p limit). @return the new length, 0 when emptied, -1 when the hook gave
// more than @p limit (the data is then dropped and counted).
int pdcp_hook_modify(PdcpEntity *s, int id, uint8_t *buf, int len, int limit, int profile);
void pdcp_hook_observe(PdcpEntity *s, int id, uint8_t *data, int len, int profile);

/* pdcp_tx.cpp */
void pdcp_tx_reset_state(PdcpEntity *s);
int pdcp_build_status_bitmap(PdcpEntity *s, uint8_t *out, int capacity);
void pdcp_apply_status_report(PdcpEntity *s, const uint8_t *data, int len);
void pdcp_discard_timer_cb(void *opaque, Timer *t);
void pdcp_kpi_tx_close(PdcpEntity *s);
void pdcp_set_status_report_pending(PdcpEntity *s);
void pdcp_discard_check(PdcpEntity *s);

/* pdcp_rx.cpp */
void pdcp_rx_reset_state(PdcpEntity *s);
void pdcp_t_reordering_cb(void *opaque, Timer *t);
void pdcp_t_reordering_stop(PdcpEntity *s);
bool pdcp_t_reordering_running(PdcpEntity *s);
void pdcp_deliver_sdu(PdcpEntity *s, PdcpPacket *p);
void pdcp_deliver_batch(PdcpEntity *s);
void pdcp_decompress_sdu(PdcpEntity *s, PdcpPacket **pp);
// A zero result means the packet was not taken, and the caller still has to free it.
int pdcp_rx_insert(PdcpEntity *s, PdcpPacket *p);
PdcpPacket *pdcp_rx_find(PdcpEntity *s, uint32_t count);
PdcpPacket *pdcp_rx_pop_head(PdcpEntity *s);
void pdcp_rx_rebuild_runs(PdcpEntity *s);
uint32_t pdcp_nr_rcvd_count(PdcpEntity *s, uint32_t sn, uint32_t rx_deliv);
void pdcp_rohc_feedback_cb(void *opaque, const uint8_t *data, int len);
