/// The DPDK records that the LDPC accelerator client fills and reads itself:
/// copies of the x86-64 layouts of `rte_mbuf`, `rte_bbdev_op_data`,
/// `rte_bbdev_op_ldpc_dec` and `rte_bbdev_dec_op`, and the LDPC-decoder flag
/// and status values (DPDK 22.11 and 23.11 agree on all of them). The client
/// links no DPDK library and includes no DPDK header: every DPDK call goes
/// through the plug-in's VrbOps table (libltephy/vrb.h).
///
/// Only the members the client touches are named; the rest are reserved
/// bytes at the same offsets. Compiles as C.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Opaque DPDK memory pool (ops pools and mbuf pools).
struct rte_mempool;

/// `struct rte_mbuf` (128 bytes, IOVA kept in the mbuf).
typedef struct VrbMbuf {
    void *buf_addr;           ///< start of the buffer
    uint64_t buf_iova;        ///< bus address of the buffer
    uint16_t data_off;        ///< start of the data from buf_addr
    uint16_t refcnt;          ///< reference count
    uint16_t nb_segs;         ///< segments of the chain (head only)
    uint16_t port;            ///< input port
    uint64_t ol_flags;        ///< offload flags
    uint32_t packet_type;     ///< packet type
    uint32_t pkt_len;         ///< bytes of the whole chain (head only)
    uint16_t data_len;        ///< bytes in this segment
    uint16_t vlan_tci;        ///< VLAN tag
    uint8_t hash[8];          ///< hash union
    uint16_t vlan_tci_outer;  ///< outer VLAN tag
    uint16_t buf_len;         ///< length of the buffer
    struct rte_mempool *pool; ///< pool the mbuf came from
    struct VrbMbuf *next;     ///< next segment, or null
    uint64_t tx_offload;      ///< offload lengths
    void *shinfo;             ///< shared info of external buffers
    uint16_t priv_size;       ///< private area size
    uint16_t timesync;        ///< timesync flags
    uint32_t dynfield1[9];    ///< dynamic fields
} __attribute__((aligned(64))) VrbMbuf;

/// `struct rte_bbdev_op_data`.
typedef struct VrbOpData {
    VrbMbuf *data;   ///< first segment
    uint32_t offset; ///< start of the data in the first segment's data
    uint32_t length; ///< bytes
} VrbOpData;

/// `struct rte_bbdev_op_ldpc_dec` in code-block mode.
typedef struct VrbLdpcDec {
    VrbOpData input;                ///< E soft bits, positive for bit 0
    VrbOpData hard_output;          ///< decoded bytes
    VrbOpData soft_output;          ///< unused
    VrbOpData harq_combined_input;  ///< combined soft bits of the previous decode
    VrbOpData harq_combined_output; ///< combined soft bits of this decode
    uint32_t op_flags;              ///< VRB_LDPC_* flags
    uint8_t rv_index;               ///< redundancy version
    uint8_t iter_max;               ///< iteration limit
    uint8_t iter_count;             ///< iterations done (device)
    uint8_t basegraph;              ///< 1 = BG1, 2 = BG2
    uint16_t z_c;                   ///< lifting size
    uint16_t n_cb;                  ///< circular-buffer length
    uint8_t q_m;                    ///< modulation order
    uint8_t reserved0;
    uint16_t n_filler;       ///< filler bits K - K'
    uint8_t code_block_mode; ///< 1 = one code block
    uint8_t reserved1[3];
    uint32_t e;           ///< cb_params.e: soft bits of the code block
    uint8_t tb_params[8]; ///< rest of the transport-block parameters
} VrbLdpcDec;

/// `struct rte_bbdev_dec_op`.
typedef struct VrbDecOp {
    int32_t status;              ///< VRB_BBDEV_*_ERROR bits (device)
    struct rte_mempool *mempool; ///< pool of the operation
    void *opaque_data;           ///< user data: the client's batch
    VrbLdpcDec ldpc_dec;         ///< the LDPC member of the union
} VrbDecOp;

/// `rte_bbdev_op_type`: the LDPC decoder.
enum {
    VRB_BBDEV_OP_LDPC_DEC = 3
};

/// `rte_bbdev_op_ldpcdec_flag_bitmasks` used by the client.
enum {
    VRB_LDPC_CRC_TYPE_24A_CHECK = 1u << 0,
    VRB_LDPC_CRC_TYPE_24B_CHECK = 1u << 1,
    VRB_LDPC_CRC_TYPE_24B_DROP = 1u << 2,
    VRB_LDPC_CRC_TYPE_16_CHECK = 1u << 3,
    VRB_LDPC_HQ_COMBINE_IN_ENABLE = 1u << 5,
    VRB_LDPC_HQ_COMBINE_OUT_ENABLE = 1u << 6,
    VRB_LDPC_ITERATION_STOP_ENABLE = 1u << 11,
    VRB_LDPC_DEC_SCATTER_GATHER = 1u << 13,
};

/// Bit numbers of `status`.
enum {
    VRB_BBDEV_DRV_ERROR = 0,
    VRB_BBDEV_DATA_ERROR = 1,
    VRB_BBDEV_CRC_ERROR = 2,
    VRB_BBDEV_SYNDROME_ERROR = 3,
};

enum {
    VRB_PKTMBUF_HEADROOM = 128,       ///< RTE_PKTMBUF_HEADROOM
    VRB_MBUF_DEFAULT_BUF_SIZE = 2176, ///< RTE_MBUF_DEFAULT_BUF_SIZE
};

#ifdef __cplusplus
}
#endif
