/* Test accelerator plug-in. fecoffload_init copies the table registered
   with vrb_testplug_set() (the software device of the unit tests); without
   one it fills a device-less table whose behaviour VRB_TESTPLUG_MODE picks,
   for runs of the real program:
     "slot0_fail"    the device start fails (result 0);
     "missing_slot"  slot 4 stays empty;
     "ops_pool_fail" the device starts, no operation pool can be created. */
#include "libltephy/vrb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static VrbOps registered;
static int have_registered;

EXPORT void
vrb_testplug_set(const VrbOps *ops)
{
    if (ops) {
        registered = *ops;
        have_registered = 1;
    } else {
        have_registered = 0;
    }
}

static const char *
mode(void)
{
    const char *m = getenv("VRB_TESTPLUG_MODE");
    return m ? m : "";
}

static uint8_t
stub_start(const char *pci, const char *token, const char **name, uint8_t *dev)
{
    printf("[VRB] test plug-in: %s %s\n", pci, token);
    if (!strcmp(mode(), "slot0_fail")) {
        printf("[VRB] test plug-in: no device\n");
        return 0;
    }
    *name = "testplug";
    *dev = 0;
    return 1;
}
static int
stub_close(uint16_t dev)
{
    (void)dev;
    return 0;
}
static int
stub_register(void)
{
    return 0;
}
static int
stub_alloc_bulk(struct rte_mempool *p, VrbMbuf **m, unsigned n)
{
    (void)p;
    (void)m;
    (void)n;
    return -1;
}
static VrbMbuf *
stub_alloc(struct rte_mempool *p)
{
    (void)p;
    return NULL;
}
static void
stub_free_bulk(VrbMbuf **m, unsigned n)
{
    (void)m;
    (void)n;
}
static int
stub_op_alloc(struct rte_mempool *p, VrbDecOp **o, unsigned n)
{
    (void)p;
    (void)o;
    (void)n;
    return -1;
}
static void
stub_op_free(VrbDecOp **o, unsigned n)
{
    (void)o;
    (void)n;
}
static char *
stub_append(VrbMbuf *m, uint16_t len)
{
    (void)m;
    (void)len;
    return NULL;
}
static struct rte_mempool *
stub_op_pool(const char *name, int type, unsigned n, unsigned cache, int socket)
{
    (void)name;
    (void)type;
    (void)n;
    (void)cache;
    (void)socket;
    return NULL;
}
static struct rte_mempool *
stub_mbuf_pool(const char *name, unsigned n, unsigned cache, uint16_t priv, uint16_t room,
               int socket)
{
    (void)name;
    (void)n;
    (void)cache;
    (void)priv;
    (void)room;
    (void)socket;
    return NULL;
}
static void
stub_pool_free(struct rte_mempool *p)
{
    (void)p;
}
static uint16_t
stub_enq(uint16_t d, uint16_t q, VrbDecOp **o, uint16_t n)
{
    (void)d;
    (void)q;
    (void)o;
    (void)n;
    return 0;
}
static uint16_t
stub_deq(uint16_t d, uint16_t q, VrbDecOp **o, uint16_t n)
{
    (void)d;
    (void)q;
    (void)o;
    (void)n;
    return 0;
}

EXPORT void
fecoffload_init(VrbOps *ops)
{
    if (have_registered) {
        *ops = registered;
        return;
    }
    ops->populate_active_device_and_start = stub_start;
    ops->rte_bbdev_close = stub_close;
    ops->rte_thread_register = stub_register;
    ops->rte_pktmbuf_alloc_bulk = stub_alloc_bulk;
    ops->rte_pktmbuf_alloc = strcmp(mode(), "missing_slot") ? stub_alloc : NULL;
    ops->rte_pktmbuf_free_bulk = stub_free_bulk;
    ops->rte_bbdev_dec_op_alloc_bulk = stub_op_alloc;
    ops->rte_bbdev_dec_op_free_bulk = stub_op_free;
    ops->rte_pktmbuf_append_current = stub_append;
    ops->rte_bbdev_op_pool_create = stub_op_pool;
    ops->rte_pktmbuf_pool_create = stub_mbuf_pool;
    ops->rte_mempool_free = stub_pool_free;
    ops->rte_bbdev_enqueue_ldpc_dec_ops = stub_enq;
    ops->rte_bbdev_dequeue_ldpc_dec_ops = stub_deq;
}
