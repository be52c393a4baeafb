# The rest of the symbols command's fixture: three more global symbols and the second local twin_local.
    .text
    .globl epsilon
    .type epsilon, @function
epsilon:
    ret
    .size epsilon, 1

    .globl theta_main
    .type theta_main, @function
theta_main:
    ret
    .size theta_main, 1

    .type twin_local, @function
twin_local:
    ret
    .size twin_local, 1

    .bss
    .globl zeta_buffer
    .type zeta_buffer, @object
zeta_buffer:
    .skip 64
    .size zeta_buffer, 64
