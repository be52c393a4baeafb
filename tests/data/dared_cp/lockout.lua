-- SSU mode 3 with the flash kernel's footprint on LINK1, CPU1 / LINK1 as seccfg update owner and C29 debug
-- disabled: valid, but JTAG is blocked and UART alone cannot replace the configuration (a LOCKOUT finding).
return {
  flasher = { link = "LINK1" },
  update_owners = { seccfg = { cpu = "CPU1", link = "LINK1" } },
  debug = { c29 = { mode = "disable" } },
  system_links = {
    { name = "LINK2", is_link2 = true, code_flash_kb = 64 },
    { name = "LINK1", is_link1 = true },
  },
  system_stacks = {},
  modules = {},
  sandboxes = {},
  flash_load_size_kb = 16,
}
