/* The accelerator client's copies of the DPDK records against DPDK's own
   headers: offsets, sizes and values must match. Built with DPDK's include
   directories only (no DPDK compile flags), and only where DPDK's headers
   are installed. Runs as a test that only reports the DPDK version: every
   check happens at compile time.

   22.11 and 23.11 agree on everything checked here. They differ in the name
   of the switch that keeps the IOVA address in the mbuf (RTE_IOVA_AS_PA in
   22.11, RTE_IOVA_IN_MBUF from 23.03 on); the copies assume it is on, as in
   the default build of both, and the check below names the right one. */
#include "libltephy/vrb.h"

#include <rte_bbdev_op.h>
#include <rte_config.h>
#include <rte_mbuf.h>
#include <rte_version.h>
#include <stddef.h>
#include <stdio.h>

#if RTE_VERSION >= RTE_VERSION_NUM(23, 3, 0, 0)
_Static_assert(RTE_IOVA_IN_MBUF, "the copies keep the IOVA address in the mbuf");
#else
_Static_assert(RTE_IOVA_AS_PA, "the copies keep the IOVA address in the mbuf");
#endif

#define SAME(ours, theirs, field)                                                             \
    _Static_assert(offsetof(ours, field) == offsetof(struct theirs, field) &&                 \
                           sizeof(((ours *)0)->field) == sizeof(((struct theirs *)0)->field), \
                   #theirs "." #field)

SAME(VrbMbuf, rte_mbuf, buf_addr);
SAME(VrbMbuf, rte_mbuf, buf_iova);
SAME(VrbMbuf, rte_mbuf, data_off);
SAME(VrbMbuf, rte_mbuf, refcnt);
SAME(VrbMbuf, rte_mbuf, nb_segs);
SAME(VrbMbuf, rte_mbuf, port);
SAME(VrbMbuf, rte_mbuf, ol_flags);
SAME(VrbMbuf, rte_mbuf, packet_type);
SAME(VrbMbuf, rte_mbuf, pkt_len);
SAME(VrbMbuf, rte_mbuf, data_len);
SAME(VrbMbuf, rte_mbuf, vlan_tci);
SAME(VrbMbuf, rte_mbuf, vlan_tci_outer);
SAME(VrbMbuf, rte_mbuf, buf_len);
SAME(VrbMbuf, rte_mbuf, pool);
SAME(VrbMbuf, rte_mbuf, next);
SAME(VrbMbuf, rte_mbuf, tx_offload);
SAME(VrbMbuf, rte_mbuf, shinfo);
SAME(VrbMbuf, rte_mbuf, priv_size);
SAME(VrbMbuf, rte_mbuf, timesync);
SAME(VrbMbuf, rte_mbuf, dynfield1);
_Static_assert(offsetof(VrbMbuf, hash) == offsetof(struct rte_mbuf, hash), "rte_mbuf.hash");
_Static_assert(sizeof(VrbMbuf) == sizeof(struct rte_mbuf), "rte_mbuf size");
_Static_assert(_Alignof(VrbMbuf) == _Alignof(struct rte_mbuf), "rte_mbuf alignment");

SAME(VrbOpData, rte_bbdev_op_data, data);
SAME(VrbOpData, rte_bbdev_op_data, offset);
SAME(VrbOpData, rte_bbdev_op_data, length);
_Static_assert(sizeof(VrbOpData) == sizeof(struct rte_bbdev_op_data), "rte_bbdev_op_data size");

SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, input);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, hard_output);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, soft_output);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, harq_combined_input);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, harq_combined_output);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, op_flags);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, rv_index);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, iter_max);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, iter_count);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, basegraph);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, z_c);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, n_cb);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, q_m);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, n_filler);
SAME(VrbLdpcDec, rte_bbdev_op_ldpc_dec, code_block_mode);
_Static_assert(offsetof(VrbLdpcDec, e) == offsetof(struct rte_bbdev_op_ldpc_dec, cb_params.e),
               "rte_bbdev_op_ldpc_dec.cb_params.e");
_Static_assert(sizeof(VrbLdpcDec) == sizeof(struct rte_bbdev_op_ldpc_dec),
               "rte_bbdev_op_ldpc_dec size");

SAME(VrbDecOp, rte_bbdev_dec_op, status);
SAME(VrbDecOp, rte_bbdev_dec_op, mempool);
SAME(VrbDecOp, rte_bbdev_dec_op, opaque_data);
SAME(VrbDecOp, rte_bbdev_dec_op, ldpc_dec);
_Static_assert(sizeof(VrbDecOp) == sizeof(struct rte_bbdev_dec_op), "rte_bbdev_dec_op size");

_Static_assert(VRB_BBDEV_OP_LDPC_DEC == RTE_BBDEV_OP_LDPC_DEC, "op type");
_Static_assert(VRB_LDPC_CRC_TYPE_24A_CHECK == RTE_BBDEV_LDPC_CRC_TYPE_24A_CHECK, "flag");
_Static_assert(VRB_LDPC_CRC_TYPE_24B_CHECK == RTE_BBDEV_LDPC_CRC_TYPE_24B_CHECK, "flag");
_Static_assert(VRB_LDPC_CRC_TYPE_24B_DROP == RTE_BBDEV_LDPC_CRC_TYPE_24B_DROP, "flag");
_Static_assert(VRB_LDPC_CRC_TYPE_16_CHECK == RTE_BBDEV_LDPC_CRC_TYPE_16_CHECK, "flag");
_Static_assert(VRB_LDPC_HQ_COMBINE_IN_ENABLE == RTE_BBDEV_LDPC_HQ_COMBINE_IN_ENABLE, "flag");
_Static_assert(VRB_LDPC_HQ_COMBINE_OUT_ENABLE == RTE_BBDEV_LDPC_HQ_COMBINE_OUT_ENABLE, "flag");
_Static_assert(VRB_LDPC_ITERATION_STOP_ENABLE == RTE_BBDEV_LDPC_ITERATION_STOP_ENABLE, "flag");
_Static_assert(VRB_LDPC_DEC_SCATTER_GATHER == RTE_BBDEV_LDPC_DEC_SCATTER_GATHER, "flag");
_Static_assert(VRB_BBDEV_DRV_ERROR == RTE_BBDEV_DRV_ERROR, "status bit");
_Static_assert(VRB_BBDEV_DATA_ERROR == RTE_BBDEV_DATA_ERROR, "status bit");
_Static_assert(VRB_BBDEV_CRC_ERROR == RTE_BBDEV_CRC_ERROR, "status bit");
_Static_assert(VRB_BBDEV_SYNDROME_ERROR == RTE_BBDEV_SYNDROME_ERROR, "status bit");
_Static_assert(VRB_PKTMBUF_HEADROOM == RTE_PKTMBUF_HEADROOM, "headroom");
_Static_assert(VRB_MBUF_DEFAULT_BUF_SIZE == RTE_MBUF_DEFAULT_BUF_SIZE, "default buffer size");

int
main(void)
{
    printf("accelerator records match DPDK %d.%02d\n", RTE_VER_YEAR, RTE_VER_MONTH);
    return 0;
}
