// The stand-in for TI support library libprsc.so, which the GTI wrapper opens before a driver and never calls.
