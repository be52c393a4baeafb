-- SSU mode 3 without a kernel footprint: the reflash guard refuses it (no way to reprogram the device).
return {
  system_links = {
    { name = "LINK2", is_link2 = true, code_flash_kb = 64 },
    { name = "LINK1", is_link1 = true },
  },
  system_stacks = {},
  modules = {},
  sandboxes = {},
  flash_load_size_kb = 16,
}
