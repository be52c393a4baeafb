#pragma once

// The records of a CAN link's netlink attributes: the kernel's own (from its user-space headers) and the
// three of this plug-in's C interface. All are plain C layouts: C callers of the exported functions use them.
#include <linux/can/netlink.h>
#include <linux/if_link.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A secondary sample point written with CAN FD timing: offset and filter window in data time quanta.
struct can_tdc_setting
{
    uint32_t tdco;
    uint32_t tdcf;
};

// The transmitter delay compensation an interface reports: its ranges and current values; a field the
// kernel does not report stays 0.
struct can_tdc_info
{
    uint32_t tdco_min;
    uint32_t tdco_max;
    uint32_t tdcf_min;
    uint32_t tdcf_max;
    uint32_t tdco;
    uint32_t tdcf;
};

// One link change; each pointer that is not null adds its attribute.
struct can_link_request
{
    uint8_t restart;
    uint8_t disable_auto_restart;
    uint32_t restart_ms;
    const struct can_ctrlmode* ctrlmode;
    const struct can_bittiming* bittiming;
    const struct can_bittiming* data_bittiming;
    const struct can_tdc_setting* tdc;
};

#ifdef __cplusplus
} // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(can_bittiming) == 32);
static_assert(sizeof(can_bittiming_const) == 48);
static_assert(sizeof(can_ctrlmode) == 8);
static_assert(sizeof(can_berr_counter) == 4);
static_assert(sizeof(can_device_stats) == 24);
static_assert(sizeof(rtnl_link_stats64) == 200);
static_assert(sizeof(can_tdc_info) == 24);
#endif
