# Twelve global symbols for the symbols command, one of them above 0x80000000, with a single local one
# and one local name that symbols_other.s has as well.
    .text
    .globl alpha_start
    .type alpha_start, @function
alpha_start:
    ret
    .size alpha_start, 1

    .globl alpha_stop
    .type alpha_stop, @function
alpha_stop:
    ret
    .size alpha_stop, 1

    .globl gamma_run
    .type gamma_run, @function
gamma_run:
    .fill 12, 1, 0x90
    .size gamma_run, 12

    .globl delta_init
    .type delta_init, @function
delta_init:
    ret
    .size delta_init, 1

    .globl delta_reset
    .type delta_reset, @function
delta_reset:
    ret
    .size delta_reset, 1

    .type lonely_local, @function
lonely_local:
    ret
    .size lonely_local, 1

    .type twin_local, @function
twin_local:
    ret
    .size twin_local, 1

    .data
    .globl beta_count
    .type beta_count, @object
beta_count:
    .long 0
    .size beta_count, 4

    .globl Beta_table
    .type Beta_table, @object
Beta_table:
    .fill 16, 1, 0
    .size Beta_table, 16

    .globl eta_flags
    .type eta_flags, @object
eta_flags:
    .short 0
    .size eta_flags, 2

    .section .high, "ax"
    .globl high_vector
    .type high_vector, @function
high_vector:
    ret
    .size high_vector, 1
