# Local symbols that share their names with symbols of the other helper file and of program.s.
    .text
    .type shared_name, @function
shared_name:
    ret
    .size shared_name, 1
    .type twin, @function
twin:
    ret
    .size twin, 1
