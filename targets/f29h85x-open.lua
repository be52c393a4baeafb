-- Security-configuration template for dared-cp --seccfg-template=f29h85x-open: leaves an F29H85x device
-- open. SSU mode 1 enforces no access protection, debug stays at the device's defaults and the reflash
-- guard keeps every recovery path (recovery_safe), so the configuration can be replaced later. It holds
-- no device secret.
return {
  ssu_mode = 1,
  recovery_safe = true,
  system_links = {
    { name = "LINK2", is_link2 = true, code_flash_kb = 64 },
    { name = "LINK1", is_link1 = true },
  },
  system_stacks = {},
  modules = {},
  sandboxes = {},
  flash_load_size_kb = 16,
}
