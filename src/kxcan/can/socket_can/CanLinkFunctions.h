#pragma once

#include "kxcan/can/socket_can/CanLinkRecords.h"

// The C functions that libKxSocketCan exports to read and change a CAN interface over rtnetlink. Each takes
// the interface name first, opens and closes its own netlink socket, and returns 0 on success and -1 on
// failure, with errno telling why. A link that is not a CAN link fails the reads with EOPNOTSUPP.
#ifdef __cplusplus
extern "C" {
#endif

int can_do_start(const char* name);
int can_do_stop(const char* name);
// Only an interface in bus-off without automatic restart is restarted; otherwise -1 and EINVAL.
int can_do_restart(const char* name);

// A delay of 0 switches automatic restart off.
int can_set_restart_ms(const char* name, uint32_t restart_ms);
int can_set_ctrlmode(const char* name, const struct can_ctrlmode* ctrlmode);
int can_set_bittiming(const char* name, const struct can_bittiming* bittiming);
int can_set_bitrate(const char* name, uint32_t bitrate);
int can_set_bitrate_samplepoint(const char* name, uint32_t bitrate, uint32_t sample_point);
// Switches CAN FD on; with a TDC setting also transmitter delay compensation in automatic mode.
int can_set_fd_bittiming(const char* name, const struct can_bittiming* bittiming,
    const struct can_bittiming* data_bittiming, const struct can_tdc_setting* tdc);

int can_get_state(const char* name, int* state);
int can_get_restart_ms(const char* name, uint32_t* restart_ms);
int can_get_bittiming(const char* name, struct can_bittiming* bittiming);
int can_get_ctrlmode(const char* name, struct can_ctrlmode* ctrlmode);
int can_get_clock(const char* name, struct can_clock* clock);
int can_get_bittiming_const(const char* name, struct can_bittiming_const* limits);
int can_get_berr_counter(const char* name, struct can_berr_counter* counter);
int can_get_device_stats(const char* name, struct can_device_stats* stats);
int can_get_link_stats(const char* name, struct rtnl_link_stats64* stats);
int can_get_data_bittiming(const char* name, struct can_bittiming* bittiming);
int can_get_data_bittiming_const(const char* name, struct can_bittiming_const* limits);
int can_get_tdc_info(const char* name, struct can_tdc_info* info);

#ifdef __cplusplus
} // extern "C"
#endif
